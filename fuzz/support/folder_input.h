// Working folders made from fuzzer bytes, and snapshots to compare folders
// before and after an operation.
//
// Input: a sequence of records, each an opcode byte and its fields:
//   op % 8 = 0, 1  package: name, attempts, kind, size lie, payload length
//                  (x4) and payload; written as the package store writes it
//                  (tag block with its checksum, payload encrypted); a flag
//                  in the kind byte flips one byte of the tag block
//            2     raw file: name, 16-bit length, bytes as they are
//            3     dedup key file "i.": name digits, a 40-digit key or raw
//            4     symbolic link: name, target (outside file, outside
//                  folder, an earlier name, nothing)
//            5     directory, with a file inside when the flag is set
//            6     FIFO
//            7     hard link to the outside file
// (FOLDER_FUZZ_REGULAR_ONLY=1 in the environment: raw files instead of 4-6.)
// A name is a prefix (b. f. m. h. d. i. t. .cfg. and a few odd ones), then
// either the digits of an earlier record (so companions meet their
// package) or a length (mostly 40) and characters from the input. Names use
// only hex digits, a few letters and "-_.%", so they stay plain text in
// every output.
#ifndef QXFB_FUZZ_FOLDER_INPUT_H
#define QXFB_FUZZ_FOLDER_INPUT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace qxfbfuzz {

// A scratch layout: the working folder and, beside it, an outside folder
// with a file that links in the working folder point at.
struct FolderPlace {
    std::string root;     // mkdtemp folder holding both
    std::string work;     // root + "/work"
    std::string outside;  // root + "/outside"
    std::string outsideFile;  // outside + "/target"
};

// Creates the layout under /tmp (aborts on failure).
FolderPlace makePlace(const char *tag);
// Empties the working folder (every kind of entry, subfolders too), leaving
// the ".inuse" file when `keepLock`.
void clearFolder(const std::string &dir, bool keepLock);
// Removes the whole layout.
void removePlace(const FolderPlace &place);

// Writes the records of `data` into place.work. Returns the number of
// entries made.
size_t buildFolder(const FolderPlace &place, const uint8_t *data, size_t size);

// name -> type, size, mtime, content digest (regular files), link target.
using Snapshot = std::map<std::string, std::string>;
// Every entry below `dir` (subfolders included), without following links.
Snapshot snapshot(const std::string &dir);

}  // namespace qxfbfuzz

#endif  // QXFB_FUZZ_FOLDER_INPUT_H
