// The temporary directory of a run: made fresh in TMPDIR, then used and removed only
// through the descriptors kept from the moment it was made. Owns the directory's
// descriptors, its path for messages and the guard process of the extraction.
#pragma once

// Makes the directory in TMPDIR (or /tmp) and returns its descriptor, which stays this
// unit's; -1 after a message when TMPDIR is unusable or the new directory is not the one
// made.
int temp_tree_make();
// The directory's path for messages and the command; set afresh by temp_tree_locate.
const char* temp_tree_path();
// Takes the absolute path of the current directory, which the caller has made the tree.
void temp_tree_locate();
// While the extraction runs, the tree is watched: a run that ends on a fatal signal or
// an exit has it removed before the process ends. temp_tree_unguard ends the watch.
void temp_tree_guard();
void temp_tree_unguard();
// In a process forked from the run: lets go of the guard without firing it, so that only
// the run's own ending fires it.
void temp_tree_forget_guard();
// Removes the tree, nothing on another mount and nothing outside it. RC_OK, or
// RC_WARNING after a warning for each thing left (and for the directory itself).
int temp_tree_remove();
// Forgets the tree, which stays where it is.
void temp_tree_keep();
