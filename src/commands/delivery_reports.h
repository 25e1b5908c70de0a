// Commands of the delivery list and the reports: delivery_csv_export_for_send,
// delivery_csv_export_for_range, reports_cascade_stats, reports_photos_per_subject,
// reports_write_csv.
//
// The lookups hold the writer connection only for their statement; files are written
// afterwards without any lock.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_delivery_report_commands(CommandTable& table);

}  // namespace tessary
