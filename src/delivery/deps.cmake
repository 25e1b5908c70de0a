# The FTP client's TLS (explicit FTPS).
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(tessary_core PUBLIC OpenSSL::SSL)
