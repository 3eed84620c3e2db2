// upq -c and --encode: entries from the command line or a list file, each
// stored with one encoding or the smallest of several.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/upq/upq_tool.h"
#include "updater/formats/upq_signature.h"
#include "updater/formats/upq_writer.h"

namespace upq_tool {
namespace {

bool ParseCheck(const char* text, lzma_check* check) {
  if (strcmp(text, "none") == 0) {
    *check = LZMA_CHECK_NONE;
  } else if (strcmp(text, "crc32") == 0) {
    *check = LZMA_CHECK_CRC32;
  } else if (strcmp(text, "crc64") == 0) {
    *check = LZMA_CHECK_CRC64;
  } else {
    return false;
  }
  return true;
}

bool ParseNumber(const char* text, unsigned long max, unsigned long* value) {
  char* end;
  errno = 0;
  *value = strtoul(text, &end, 10);
  return *text >= '0' && *text <= '9' && !*end && errno == 0 && *value <= max;
}

}  // namespace

// Applies `arg` to `encoding` when it is one of the encoding options; on a
// bad value, `why` says what the option takes.
OptionResult ApplyEncodingOption(const char* arg, Encoding* encoding, const char** why) {
  UpqWriterOptions& options = encoding->options;
  unsigned long n;
  if (strcmp(arg, "--x86") == 0) {
    options.x86_bcj = true;
  } else if (strncmp(arg, "--check=", 8) == 0) {
    *why = "--check takes none, crc32 or crc64";
    if (!ParseCheck(arg + 8, &options.check)) return kBadValue;
  } else if (strcmp(arg, "-e") == 0) {
    encoding->extreme = true;
  } else if (arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9' &&
             (arg[2] == '\0' || (arg[2] == 'e' && arg[3] == '\0'))) {
    options.preset = static_cast<uint32_t>(arg[1] - '0');
    if (arg[2] == 'e') encoding->extreme = true;
  } else if (strncmp(arg, "--dict=", 7) == 0) {
    *why = "--dict takes a size in bytes or 'fit'";
    if (strcmp(arg + 7, "fit") == 0) {
      options.fit_dictionary = true;
    } else if (ParseNumber(arg + 7, UINT32_MAX, &n)) {
      options.dict_size = static_cast<uint32_t>(n);
    } else {
      return kBadValue;
    }
  } else if (strncmp(arg, "--lc=", 5) == 0 || strncmp(arg, "--lp=", 5) == 0 ||
             strncmp(arg, "--pb=", 5) == 0) {
    *why = "--lc, --lp and --pb take 0 to 4";
    if (!ParseNumber(arg + 5, 4, &n)) return kBadValue;
    int& field = arg[3] == 'c' ? options.lc : arg[3] == 'p' ? options.lp : options.pb;
    field = static_cast<int>(n);
  } else if (strcmp(arg, "--stored") == 0) {
    encoding->stored = true;
  } else {
    return kNotAnEncodingOption;
  }
  return kApplied;
}

namespace {

// An entry to write: its name (relative to the directory) and the encodings
// to try, in order.
struct Entry {
  std::string name;
  std::vector<Encoding> encodings;
};

// Reads a list file (see the usage) into `entries`; each encoding starts from
// `base`. One line on failure, naming the file and line.
int ReadList(const char* list, const std::string& dir, const Encoding& base,
             std::vector<Entry>* entries) {
  FILE* f = fopen(list, "rb");
  if (!f) return Fail("%s: %s", list, strerror(errno));
  std::string text;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
  bool failed = ferror(f);
  fclose(f);
  if (failed) return Fail("%s: read error", list);
  size_t line_number = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_number;
    if (line.empty()) continue;
    size_t tab = line.find('\t');
    std::string encodings_text = tab == std::string::npos ? "" : line.substr(0, tab);
    std::string path = tab == std::string::npos ? line : line.substr(tab + 1);
    std::vector<Encoding> encodings;
    size_t start = 0;
    do {
      size_t bar = encodings_text.find('|', start);
      if (bar == std::string::npos) bar = encodings_text.size();
      Encoding encoding = base;
      std::string alternative = encodings_text.substr(start, bar - start);
      start = bar + 1;
      for (size_t t = 0; t < alternative.size();) {
        size_t space = alternative.find(' ', t);
        if (space == std::string::npos) space = alternative.size();
        std::string token = alternative.substr(t, space - t);
        t = space + 1;
        if (token.empty()) continue;
        const char* why = "";
        OptionResult r = ApplyEncodingOption(token.c_str(), &encoding, &why);
        if (r == kNotAnEncodingOption) {
          return Fail("%s:%zu: %s is not an encoding option", list, line_number, token.c_str());
        }
        if (r == kBadValue) return Fail("%s:%zu: %s", list, line_number, why);
      }
      encodings.push_back(encoding);
    } while (start <= encodings_text.size());
    std::string name;
    if (!Normalize(path, &name)) {
      return Fail("%s:%zu: %s: names must be relative paths without '..'", list, line_number,
                  path.c_str());
    }
    std::vector<std::string> names;
    if (int r = Collect(dir, name, &names)) return r;
    for (const std::string& each : names) entries->push_back({each, encodings});
  }
  return 0;
}

// Encodes `source` with each of `encodings` into temporary files named after
// `destination`, keeps the smallest as `destination` and removes the others.
// Sets the chosen encoding's number (from 0) and the stored size.
int EncodeSmallest(const std::string& source, const std::string& destination,
                   const std::vector<Encoding>& encodings, size_t* chosen, uint64_t* size) {
  std::string best;
  uint64_t best_size = 0;
  for (size_t i = 0; i < encodings.size(); ++i) {
    std::string candidate = destination + ".upq-" + std::to_string(i);
    uint64_t encoded = 0;
    char why[1024];
    if (upq_xz_encode_file(source.c_str(), candidate.c_str(), encodings[i].Resolved(), &encoded,
                           why, sizeof(why)) != 0) {
      if (!best.empty()) unlink(best.c_str());
      return Fail("%s", why);
    }
    if (best.empty() || encoded < best_size) {
      if (!best.empty()) unlink(best.c_str());
      best = candidate;
      best_size = encoded;
      *chosen = i;
    } else {
      unlink(candidate.c_str());
    }
  }
  if (rename(best.c_str(), destination.c_str()) != 0) {
    int saved = errno;
    unlink(best.c_str());
    return Fail("%s: %s", destination.c_str(), strerror(saved));
  }
  *size = best_size;
  return 0;
}

// The writer's signing step: the keys in command-line order.
int SignArchive(void* context, FILE* file, char* error, size_t error_size) {
  const auto* keys = static_cast<const std::vector<EVP_PKEY*>*>(context);
  return upq_sign_stream(file, keys->data(), keys->size(), error, error_size);
}

// Writes `entry`: one plain encoding goes straight into the archive; stored
// streams are checked and copied; with a choice, each encoding is written to
// a temporary file beside the archive and the smallest is stored. Returns 0,
// -1 when the writer failed, or 1 when the failure is already reported.
int AddEntry(UpqWriter* writer, const char* archive, const std::string& dir, const Entry& entry) {
  std::string path = Join(dir, entry.name);
  if (entry.encodings.size() == 1) {
    const Encoding& only = entry.encodings[0];
    if (only.stored) return upq_writer_add_stored(writer, entry.name.c_str(), path.c_str());
    return upq_writer_add_file_encoded(writer, entry.name.c_str(), path.c_str(), only.Resolved());
  }
  for (const Encoding& encoding : entry.encodings) {
    if (encoding.stored) {
      return Fail("%s: --stored cannot be one of several encodings", entry.name.c_str());
    }
  }
  std::string scratch = std::string(archive) + ".entry-" + std::to_string(getpid());
  size_t chosen = 0;
  uint64_t size = 0;
  if (int r = EncodeSmallest(path, scratch, entry.encodings, &chosen, &size)) return r;
  int result = upq_writer_add_stored(writer, entry.name.c_str(), scratch.c_str());
  unlink(scratch.c_str());
  return result;
}

}  // namespace

namespace {

// Writes `entries` into a new archive at `path`; -v names each entry on
// `names_out` once it is in.
int WriteArchive(const char* path, const char* shown, const std::vector<Entry>& entries,
                 const Settings& settings, const UpqWriterOptions& options, FILE* names_out) {
  UpqWriter* writer = upq_writer_open(path, options);
  if (!writer) {
    return Fail("out of memory");
  }
  int result = 0;
  for (const Entry& entry : entries) {
    int r = AddEntry(writer, path, settings.dir, entry);
    if (r > 0) {  // already reported
      upq_writer_free(writer);
      return 1;
    }
    if (r != 0) {
      result = 1;
      break;
    }
    if (names_out) {
      fprintf(names_out, "%s\n", entry.name.c_str());
      fflush(names_out);
    }
  }
  if (result == 0 && upq_writer_finish(writer) != 0) {
    result = 1;
  }
  if (result != 0) {
    Fail("%s: %s", shown, upq_writer_error(writer));
  }
  upq_writer_free(writer);
  return result;
}

// Copies the file at `path` to standard output.
int CopyToStdout(const char* path) {
  FILE* in = fopen(path, "rb");
  if (!in) return Fail("%s: %s", path, strerror(errno));
  char buffer[1 << 16];
  size_t n;
  bool ok = true;
  while (ok && (n = fread(buffer, 1, sizeof(buffer), in)) > 0) {
    ok = fwrite(buffer, 1, n, stdout) == n;
  }
  ok = ok && !ferror(in);
  fclose(in);
  if (!ok || fflush(stdout) != 0) return Fail("writing to standard output: %s", strerror(errno));
  return 0;
}

}  // namespace

int Create(const char* archive, const std::vector<std::string>& files, const Settings& settings) {
  if (files.empty() && !settings.list) {
    return Usage("no files to put into the archive");
  }
  const bool to_stdout = strcmp(archive, "-") == 0;
  if (to_stdout && isatty(STDOUT_FILENO)) {
    return Fail("refusing to write an archive to a terminal");
  }
  // The keys first: a wrong key or passphrase must not wait for the work.
  std::vector<EVP_PKEY*> keys;
  struct KeysGuard {
    std::vector<EVP_PKEY*>* keys;
    ~KeysGuard() {
      for (EVP_PKEY* key : *keys) EVP_PKEY_free(key);
    }
  } guard{&keys};
  if (int r = LoadSigningKeys(settings, &keys)) return r;
  UpqWriterOptions options = settings.options;
  if (!keys.empty()) {
    options.signature_count = static_cast<uint32_t>(keys.size());
    options.sign = SignArchive;
    options.sign_context = &keys;
  }
  std::vector<Entry> entries;
  for (const std::string& file : files) {
    std::string name;
    if (!Normalize(file, &name)) {
      return Fail("%s: names must be relative paths without '..'", file.c_str());
    }
    std::vector<std::string> names;
    if (int r = Collect(settings.dir, name, &names)) return r;
    for (const std::string& each : names) entries.push_back({each, {settings.encoding}});
  }
  if (settings.list) {
    if (int r = ReadList(settings.list, settings.dir, settings.encoding, &entries)) return r;
    if (entries.empty()) return Fail("%s: no entries", settings.list);
  }
  FILE* names_out = settings.verbose ? (to_stdout ? stderr : stdout) : nullptr;
  if (!to_stdout) return WriteArchive(archive, archive, entries, settings, options, names_out);

  // To standard output: the archive is finished (and signed) in a scratch
  // directory first, since the writer seeks back into it.
  const char* tmp = getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/upq.XXXXXX";
  if (!mkdtemp(scratch.data())) return Fail("%s: %s", scratch.c_str(), strerror(errno));
  std::string path = scratch + "/archive.upq";
  int result =
      WriteArchive(path.c_str(), "(standard output)", entries, settings, options, names_out);
  if (result == 0) result = CopyToStdout(path.c_str());
  unlink(path.c_str());
  rmdir(scratch.c_str());
  return result;
}

// --encode: each entry of the list into OUTDIR/NAME, the smallest of its
// encodings, and a line on stdout for each.
int EncodeEntries(const char* out_dir, const Settings& settings) {
  if (!settings.list) return Usage("--encode needs --list");
  const std::string& dir = settings.dir;
  std::vector<Entry> entries;
  if (int r = ReadList(settings.list, dir, settings.encoding, &entries)) return r;
  if (int r = MakeDirs(out_dir)) return r;
  for (const Entry& entry : entries) {
    for (const Encoding& each : entry.encodings) {
      if (each.stored) return Usage("--stored goes with -c");
    }
    if (int r = MakeParents(out_dir, entry.name)) return r;
    std::string source = Join(dir, entry.name);
    struct stat st;
    if (stat(source.c_str(), &st) != 0) return Fail("%s: %s", source.c_str(), strerror(errno));
    size_t chosen = 0;
    uint64_t size = 0;
    if (int r =
            EncodeSmallest(source, Join(out_dir, entry.name), entry.encodings, &chosen, &size)) {
      return r;
    }
    printf("%llu %llu %zu %s\n", static_cast<unsigned long long>(size),
           static_cast<unsigned long long>(st.st_size), chosen + 1, entry.name.c_str());
  }
  if (fflush(stdout) != 0) return Fail("writing the sizes: %s", strerror(errno));
  return 0;
}

}  // namespace upq_tool
