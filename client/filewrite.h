// Writing into folders that other processes of the user can change. The data
// folder is the user's, and an elevated copy writes and reads there too, so
// nothing here follows a symbolic link at the name or at the folder that holds
// it (as administrator, at no folder below the user's own either), modes and
// owner are set on the open file before it gets its name, and whatever an
// elevated copy creates is handed to the user it acts for. The OS calls live
// in one file per OS.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Replaces path with data in one step: a new file beside it is written, made
// durable and renamed over it, so a reader or a crash sees the old content or
// the new, never a part of either. A symbolic link at path is replaced, never
// followed. Returns the error text, "" on success.
std::string writeFile(const std::string& path, std::string_view data, unsigned mode);

// As writeFile, but an existing path is left alone and the call fails
// (of two racing creators, the first wins). exists is set in that case.
std::string writeNewFile(const std::string& path, std::string_view data, unsigned mode,
                         bool& exists);

// Creates the folder path (its parent must exist) with mode, or accepts one
// that is there; a symbolic link or another kind of file there is refused.
// created is set when this call made it.
std::string makeFolder(const std::string& path, unsigned mode, bool& created);

// Creates the missing folders of path, outermost first, each as makeFolder
// does; folders that exist already (links to folders included) are the
// user's own and are used as they are.
std::string makeFolders(const std::string& path, unsigned mode);

// Reads a state file of the client whole, the name opened in its folder as
// the writers above open it; a link, a file with a second name or anything
// but a regular file counts as absent (false), as does an unreadable one.
bool readStateFile(const std::string& path, std::string& out);

// Removes the name path; a symbolic link there is removed itself.
void removeFile(const std::string& path);

// A file held open for writing, to hand to a child as its output.
struct OutputFile {
  long long handle = -1;  // the OS's descriptor or handle; -1 when none
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();
};

// Creates path, or empties the file there, and opens it for writing (and
// reading); a symbolic link or anything but a regular file at path is refused.
std::string openOutputFile(const std::string& path, unsigned mode, OutputFile& out);

// A new file without a name in the folder dir, open for writing and reading:
// nothing of it is left on disk once it is closed, however the process ends
// (O_TMPFILE on Linux; on Windows a hidden name deleted on close and shared
// with no one). nullptr, with err set, when it cannot be had.
FILE* openUnnamedFile(const std::string& dir, std::string& err);
