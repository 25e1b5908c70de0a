// The computer's name as the sync protocol reports it: the pretty host name from
// /etc/machine-info when one is set, else the system's host name; "Tessary" when neither
// gives anything. Read afresh on every call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessary::sync {

std::string device_name();

// The same with another machine-info file (tests).
std::string device_name_from(const std::filesystem::path& machine_info);

// A name as read from the system: invalid UTF-8 becomes U+FFFD, white space around it is
// removed; "Tessary" when nothing is left.
std::string clean_device_name(std::string_view raw);

}  // namespace tessary::sync
