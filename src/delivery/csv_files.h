// The CSV files of deliveries and reports: the delivery list of FTP sends (one line per
// file sent, LF line ends) and the generic report table (CRLF line ends).
//
// Both are built in memory and written under a temporary name beside the output, then
// renamed into place: a failed export leaves the earlier file (or none), never half a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/ftp/send.h"
#include "delivery/send_log.h"

namespace tessary::delivery {

// Reads an `outcomes_json` text back. Elements are objects (unknown keys ignored, missing
// ones defaulted) or arrays of the four values in field order. Nothing when any part is
// unreadable: malformed JSON, a repeated key, a missing `source_path`, a negative or
// fractional `bytes`, a value of the wrong type.
std::optional<std::vector<ftp::StoredOutcome>> parse_stored_outcomes(std::string_view text);

// The file name of `source_path` ('/' separated), or the whole path when its last
// component is not an ordinary name (empty, the root, ".", "..").
std::string csv_file_name(std::string_view source_path);

// Writes the delivery list of `sends`, in the given order, to `path`. Throws
// "creating {path}" over the cause.
void write_delivery_csv(const std::filesystem::path& path, const std::vector<FtpSend>& sends);

// Appends one report record ended by CRLF; a field is quoted only when it holds a comma, a
// double quote, a CR or an LF.
void write_csv_row(std::string& out, const std::vector<std::string>& fields);

}  // namespace tessary::delivery
