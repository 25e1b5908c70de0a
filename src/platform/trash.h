// Moving files and folders to the desktop's Trash, the stand-in for the macOS Trash.
//
// GIO's trash (the desktop's shared Trash folders): an item on the home folder's file
// system goes to $XDG_DATA_HOME/Trash (files/ plus an info/<name>.trashinfo with its
// original Path and DeletionDate); an item on another volume goes to that volume's
// .Trash/<uid> or .Trash-<uid> at its top folder. Nothing is ever deleted permanently:
// when an item cannot be trashed (GIO refuses tmpfs and other system-internal mounts,
// a volume without a usable trash folder, missing permissions) it stays where it is.
#pragma once

#include <string>

namespace tessary::platform {

// Moves `path` (a file, a folder with its contents, or a symbolic link itself) to the
// Trash. Throws tessary::Error whose message is GIO's text when it cannot.
void move_to_trash(const std::string& path);

}  // namespace tessary::platform
