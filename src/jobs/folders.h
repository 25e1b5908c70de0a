// The file browser's operations on the photographer's folders: create one, rename it,
// move it into another folder on the same drive, move it to the Trash. Each checks its
// inputs in a fixed order and stops at the first failing check with that check's
// message; nothing is changed on failure. Names are trimmed of Unicode white space
// first. "Is a folder" follows symbolic links; "something is already there" means the
// path's own metadata (not following a final link) can be read. Renames and moves
// never replace what appeared at the target after the check (RENAME_NOREPLACE), and
// never copy: a move to another drive is refused.
#pragma once

#include <string>

namespace tessary::jobs {

// Creates `parent_path`/`name` (that one folder, mode 0777 before umask); returns its
// path. Messages: "parent is not a directory: {}", "folder name is required", "folder
// name cannot contain slashes", "folder name cannot be '.' or '..'", "a file or folder
// named {} already exists here", "create_dir failed: {}".
std::string create_folder(const std::string& parent_path, const std::string& name);

// Renames the folder within its parent; returns the new path. Messages: "not a
// directory: {}", "new name is required", the two name messages above, "folder has no
// parent", "a file or folder named {} already exists here" (its own name included),
// "rename failed: {}".
std::string rename_folder(const std::string& path, const std::string& new_name);

// Moves the folder into `dest_parent` under its own name; returns the new path.
// Messages: "not a directory: {}", "destination is not a directory: {}", "folder has no
// name", "already in that folder", "can't move a folder into itself or a subfolder of
// itself", "a file or folder named {} already exists there", "can't move across drives
// yet — copy it manually in Finder instead", "move failed: {}". Paths are compared
// component by component as written, without resolving links or "..".
std::string move_folder(const std::string& path, const std::string& dest_parent);

// rename(2) that fails with EEXIST instead of replacing whatever is at `to` (an empty
// folder or a file that appeared after the caller looked). Returns 0 or the error number.
int rename_no_replace(const std::string& from, const std::string& to);

// Moves the folder to the Trash. Messages: "not a directory: {}", "trash failed: {}"
// with the Trash's own text.
void trash_folder(const std::string& path);

}  // namespace tessary::jobs
