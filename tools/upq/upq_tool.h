// The upq tool's parts: one file per mode (create and --encode, list,
// extract, verify), the helpers they share, and main's option parsing.
// Every function here reports its own failure as one line on stderr.
#ifndef TOOLS_UPQ_UPQ_TOOL_H_
#define TOOLS_UPQ_UPQ_TOOL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "updater/formats/upq_signature.h"
#include "updater/formats/upq_writer.h"

namespace upq_tool {

// "upq: " and the message on stderr; returns 1.
int Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A caller's mistake on the command line; returns 2.
int Usage(const char* problem);

// "a/./b//c/" -> "a/b/c"; false for absolute paths and ".." components.
bool Normalize(const std::string& path, std::string* out);
std::string Join(const std::string& dir, const std::string& name);
// Collects the regular files at `name` (below `base`) in name order.
int Collect(const std::string& base, const std::string& name, std::vector<std::string>* names);
// mkdir -p `path`.
int MakeDirs(const std::string& path);
// mkdir -p for the directories above `name` (relative, below `base`).
int MakeParents(const std::string& base, const std::string& name);

// One way to store an entry: encoder options over the preset, or the file as
// it is (an .xz stream already).
struct Encoding {
  UpqWriterOptions options;
  bool extreme = false;
  bool stored = false;

  UpqWriterOptions Resolved() const {
    UpqWriterOptions resolved = options;
    if (extreme) resolved.preset |= LZMA_PRESET_EXTREME;
    return resolved;
  }
};

enum OptionResult { kNotAnEncodingOption, kApplied, kBadValue };

// Applies `arg` to `encoding` when it is one of the encoding options; on a
// bad value, `why` says what the option takes.
OptionResult ApplyEncodingOption(const char* arg, Encoding* encoding, const char** why);

// What the command line asked for, besides the mode and its operands.
struct Settings {
  std::string dir = ".";                  // -C
  bool verbose = false;                   // -v
  bool filters = false;                   // --filters
  bool keep_old_files = false;            // -k
  bool to_stdout = false;                 // -O
  const char* list = nullptr;             // --list
  const char* key_file = nullptr;         // --keys, or the keys of --verify
  const char* passphrase_file = nullptr;  // --passphrase-file ("-": standard input)
  std::vector<std::string> sign_keys;     // --sign, in order
  Encoding encoding;                      // the command line's encoding options
  UpqWriterOptions options;               // the header's fields and the encoding
};

// An archive to read as named on the command line: `path` is what is opened
// (for "-", a copy of standard input), `shown` what messages call it.
struct ArchiveName {
  std::string path;
  std::string shown;
};

// Fills `name` for the command line's `arg`; "-" copies standard input into
// an unlinked temporary file, which the reader can seek in.
int NameArchive(const char* arg, ArchiveName* name);

struct IndexItem {
  uint32_t offset, length, mode;
  std::string name;
};

// Opens the archive for the reader and reads its index in order. One clear
// line on failure (upq_open's own two lines are avoided by checking first).
int OpenArchive(const ArchiveName& archive, std::vector<IndexItem>* items);
// Loads the public keys of `path` for --verify and --keys; one line on failure.
int LoadKeys(const char* path, UpqKeySet* keys);
// Loads the private keys of --sign (asking for passphrases as the settings
// say); all or nothing, one line on failure.
int LoadSigningKeys(const Settings& settings, std::vector<EVP_PKEY*>* keys);

// The modes.
int Create(const char* archive, const std::vector<std::string>& files, const Settings& settings);
// --encode: each entry of the list into OUTDIR/NAME, the smallest of its
// encodings, and a line on stdout for each.
int EncodeEntries(const char* out_dir, const Settings& settings);
int List(const ArchiveName& archive, const Settings& settings);
int Extract(const ArchiveName& archive, const std::vector<std::string>& wanted,
            const Settings& settings);
int Verify(const ArchiveName& archive, const Settings& settings);
// --fingerprint: the SHA-256 fingerprint of each key of each file.
int PrintFingerprints(const std::vector<std::string>& files, const Settings& settings);
// How --make-group writes a group.
struct GroupSettings {
  bool lzma2 = false;                     // VLMGRP02 (raw LZMA2), else VLMGRP01 (zstd)
  int level = 22;                         // zstd's level
  int lc = 0, lp = 0, pb = 0;             // LZMA2's literal and position bits
  uint32_t lzma_preset = 9 | (1u << 31);  // LZMA2's preset, 1 << 31 for extreme
  bool estimate = false;
};
// --make-group: the solid group of LIST's references and members into
// OUTPUT; prints its size and the members' bytes and, with `estimate`, what
// the members would take stored one by one, estimated with a fast level.
int MakeGroup(const char* output, const char* list, const GroupSettings& group);
// --limits: the limits of solid groups that upq and the updater share.
int PrintGroupLimits();

}  // namespace upq_tool

#endif  // TOOLS_UPQ_UPQ_TOOL_H_
