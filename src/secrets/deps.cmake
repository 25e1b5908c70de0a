# AES-256-GCM for the stored secrets.
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(tessary_core PUBLIC OpenSSL::Crypto)
