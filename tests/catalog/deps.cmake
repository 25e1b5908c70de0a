# The raw road's tests run the real converter helper.
add_dependencies(test_${name} tessary-rawconv)
