// Commands of the FTP send and its log: ftp_send, ftp_sends_list, ftp_sends_list_by_range,
// ftp_sends_get, ftp_sent_status.
//
// ftp_send writes its log row 'running' before the job connects and finishes it once
// whatever the job does (a job that ends abnormally included), so no send is left
// 'running' by a process that goes on. The upload runs on the blocking pool holding no
// database lock; each statement takes the writer for itself.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_ftp_send_commands(CommandTable& table);

}  // namespace tessary
