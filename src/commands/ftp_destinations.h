// Commands on FTP destinations: ftp_destinations_list, ftp_destinations_get,
// ftp_destinations_create, ftp_destinations_update, ftp_destinations_delete,
// ftp_destinations_set_password, ftp_destinations_clear_password, ftp_destinations_test.
//
// Each statement runs on the writer connection under its own hold of the lock. Passwords
// go only to the secret store; with the store closed the password commands and the test
// fail with "the secret store is not open, so the FTP password cannot be …", and the delete
// logs that and still removes the row. The test talks to the server on the blocking pool
// holding no database lock.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_ftp_destination_commands(CommandTable& table);

}  // namespace tessary
