# The ingest's raw photos go through the real converter helper; the kill test runs the CLI.
add_dependencies(test_${name} tessary-rawconv)
