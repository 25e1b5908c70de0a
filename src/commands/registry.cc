/*
 * Assembles the complete command table: a fresh CommandTable is passed in turn to each module's
 * register function, each of which adds its named command bodies, and the filled table is
 * returned. The headers included here are needed only to reach those register functions. Each call
 * builds a new, independent table.
 */
#include "commands/registry.h"

#include "api/health.h"
#include "commands/assignments.h"
#include "commands/browse.h"
#include "commands/catalog.h"
#include "commands/catalog_export.h"
#include "commands/catalog_listing.h"
#include "commands/catalog_previews.h"
#include "commands/catalog_removal.h"
#include "commands/catalog_sync.h"
#include "commands/categories.h"
#include "commands/code_set_assignments.h"
#include "commands/code_sets.h"
#include "commands/crops.h"
#include "commands/delivery_reports.h"
#include "commands/diagnostics.h"
#include "commands/dir_watch.h"
#include "commands/exif_read.h"
#include "commands/file_browser.h"
#include "commands/file_ops.h"
#include "commands/folders.h"
#include "commands/ftp_destinations.h"
#include "commands/ftp_send.h"
#include "commands/indexer.h"
#include "commands/jobs.h"
#include "commands/labs.h"
#include "commands/metadata.h"
#include "commands/organizations.h"
#include "commands/photo_search.h"
#include "commands/processing_calibration.h"
#include "commands/processing_detect.h"
#include "commands/processing_embed.h"
#include "commands/processing_faces.h"
#include "commands/processing_headshots.h"
#include "commands/processing_iptc.h"
#include "commands/processing_references.h"
#include "commands/processing_review.h"
#include "commands/processing_scan.h"
#include "commands/processing_tagging.h"
#include "commands/ratings.h"
#include "commands/roster.h"
#include "commands/roster_export.h"
#include "commands/roster_folders.h"
#include "commands/roster_import.h"
#include "commands/roster_rows.h"
#include "commands/roster_templates.h"
#include "commands/settings.h"
#include "commands/subjects.h"
#include "commands/subjects_csv.h"
#include "commands/team_color.h"
#include "commands/templates.h"
#include "commands/zip_export.h"
#include "quit.h"

namespace tessary {

CommandTable build_command_table() {
  // The table starts empty, so a command body reaches the dispatcher only if its module's register
  // function adds it and that function is called below.
  CommandTable table;
  // Quit commands come from quit.h and the API commands further down from api/health.h, outside
  // commands/, yet join the same table.
  register_quit_commands(table);
  register_dir_watch_commands(table);
  register_diagnostics_commands(table);
  register_exif_read_commands(table);
  register_metadata_commands(table);
  register_file_browser_commands(table);
  register_folder_commands(table);
  register_file_ops_commands(table);
  // Catalog registration is split over several modules: catalog, listing, removal, export and
  // previews here, plus sync after browse.
  register_catalog_commands(table);
  register_catalog_listing_commands(table);
  register_catalog_removal_commands(table);
  register_catalog_export_commands(table);
  register_catalog_previews_commands(table);
  register_browse_commands(table);
  register_catalog_sync_commands(table);
  register_settings_commands(table);
  register_indexer_commands(table);
  register_api_commands(table);
  // This adds five names: organizations_list, _get, _create, _update and _delete.
  register_organizations_commands(table);
  register_subjects_commands(table);
  register_categories_commands(table);
  register_assignments_commands(table);
  register_templates_commands(table);
  register_roster_commands(table);
  register_roster_import_commands(table);
  register_roster_export_commands(table);
  register_roster_template_commands(table);
  register_team_color_commands(table);
  register_subjects_csv_commands(table);
  register_jobs_commands(table);
  // The processing modules from scan to faces each add the names listed in their headers; scan
  // adds four, ratings four and photo search one.
  register_processing_scan_commands(table);
  register_ratings_commands(table);
  register_photo_search_commands(table);
  register_processing_iptc_commands(table);
  register_processing_review_commands(table);
  register_processing_tagging_commands(table);
  register_processing_headshot_commands(table);
  register_processing_embed_commands(table);
  // Calibration adds six names, four of them closures built by flag_command.
  register_processing_calibration_commands(table);
  register_processing_reference_commands(table);
  register_processing_face_commands(table);
  register_labs_commands(table);
  // Detection adds only processing_detect_job, registered apart from the other processing modules.
  register_processing_detect_commands(table);
  register_roster_row_commands(table);
  register_code_set_commands(table);
  register_code_set_assignment_commands(table);
  register_roster_folder_commands(table);
  register_ftp_destination_commands(table);
  register_ftp_send_commands(table);
  register_delivery_report_commands(table);
  register_zip_export_commands(table);
  register_crops_commands(table);
  // Returned by value, so the caller owns the table.
  return table;
}

}  // namespace tessary
