// upq: the publisher's tool for update archives. Creates an archive from
// files, lists it, and extracts it through the same reader the updater uses.
// The command line follows tar's: clustered short options (-tvf, -xvf
// ARCHIVE), -f ARCHIVE, and "-" for standard input or output.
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

using namespace upq_tool;

namespace {

// Printed whole by -h and --help through Print. The pairings it describes, such as --sign only
// with -c or --progress-fd only with --encode, are the ones the checks after the parse loop in
// main enforce, so a new option needs an entry here and a check there.
const char kUsage[] =
    "Usage: upq -c [-f] ARCHIVE [-C DIR] [OPTIONS] FILE...\n"
    "       upq -c [-f] ARCHIVE [-C DIR] [OPTIONS] --list LIST [FILE...]\n"
    "       upq --encode OUTDIR [-C DIR] [OPTIONS] --list LIST\n"
    "       upq -t [-v] [-f] ARCHIVE [--keys KEYS.pem]\n"
    "       upq -t [-f] ARCHIVE --filters [--keys KEYS.pem]\n"
    "       upq -x [-v] [-k] [-f] ARCHIVE [-C DIR] [NAME...]\n"
    "       upq --verify KEYS.pem ARCHIVE\n"
    "       upq --fingerprint [--passphrase-file FILE] KEY.pem...\n"
    "       upq --make-group OUTPUT --list LIST [--codec zstd|lzma2] [--level N]\n"
    "                        [--lzma-preset N] [--lzma-props LC,LP,PB] [--estimate]\n"
    "       upq --limits\n"
    "\n"
    "Short options cluster as tar's do: upq -tvf a.upq, upq -tv a.upq,\n"
    "upq -xvkf a.upq -C out. A mode letter takes the ARCHIVE that follows it\n"
    "unless -f names it. An ARCHIVE of '-' is standard input (-t, -x, --verify)\n"
    "or standard output (-c).\n"
    "\n"
    "  -c ARCHIVE   create ARCHIVE from FILEs (paths relative to DIR; a directory\n"
    "               adds every regular file below it). Entry names are the\n"
    "               relative paths, modes the files' permission bits.\n"
    "  -t ARCHIVE   list the entries: mode, stored size, name\n"
    "  -x ARCHIVE   extract the named entries, or all, below DIR; an existing\n"
    "               file is replaced (as tar does) unless -k is given\n"
    "  -f ARCHIVE, --file=ARCHIVE\n"
    "               the archive, for any of the three modes\n"
    "  --encode OUTDIR\n"
    "               encode each entry of LIST into OUTDIR/NAME as the .xz stream\n"
    "               an archive would store, and print a line for each: stored\n"
    "               size, original size, number of the chosen encoding, name\n"
    "  -C DIR       directory to read files from or extract into (default .)\n"
    "  -v           -c: name each entry once it is stored; -x: name each entry\n"
    "               as it is extracted (on stderr when the archive or the\n"
    "               contents go to stdout); -t: also decode every entry (see\n"
    "               List options)\n"
    "  --verify KEYS.pem ARCHIVE\n"
    "               exit 0 only when a signature of ARCHIVE verifies with one of\n"
    "               the Ed25519 public keys of KEYS.pem; prints which key\n"
    "               (SHA-256 of its DER SubjectPublicKeyInfo)\n"
    "  --fingerprint KEY.pem...\n"
    "               print the fingerprint of each key (private or public) as\n"
    "               --verify and the updater's log name it\n"
    "  --make-group OUTPUT\n"
    "               write a solid group (docs/group-format.md): LIST holds lines\n"
    "               'ref' or 'add', a tab, the file to read, a tab, its path in\n"
    "               the installation (references first, in order); prints the\n"
    "               group's size and the members' bytes. --codec: zstd (the\n"
    "               default, VLMGRP01) or lzma2 (VLMGRP02, for updaters with\n"
    "               the feature group2). --level N: the zstd level (1-22,\n"
    "               default 22). --lzma-preset N: LZMA2's preset (0-9, an 'e'\n"
    "               after it for extreme; default 9e). --lzma-props LC,LP,PB:\n"
    "               LZMA2's literal context, literal position and position\n"
    "               bits (default 0,0,0; LC+LP at most 4, PB at most 4).\n"
    "               --estimate: also print what the members would take stored\n"
    "               one by one, estimated quickly\n"
    "  --limits     print the limits of solid groups the updater enforces\n"
    "\n"
    "Create options:\n"
    "  --x86                 x86 BCJ filter before LZMA2 (for executables)\n"
    "  --check=CHECK         integrity check: none, crc32 or crc64 (default)\n"
    "  -0 ... -9             compression preset (default 6); -e for extreme\n"
    "                        (also -0e ... -9e)\n"
    "  --dict=BYTES|fit      LZMA2 dictionary (4096 to 67108864 bytes); fit:\n"
    "                        the preset's, cut to the smallest that holds the entry\n"
    "  --lc=N --lp=N --pb=N  LZMA2 literal context, literal position and position\n"
    "                        bits (0-4 each, lc + lp at most 4)\n"
    "  --stored              the files are .xz streams already: store them as they\n"
    "                        are, once the updater's decoder has read them whole\n"
    "  --list LIST           more entries, one a line: encodings, a tab, the name\n"
    "                        (relative to DIR). Encodings are separated by '|',\n"
    "                        each a space-separated list of the options above over\n"
    "                        those of the command line; every encoding is tried\n"
    "                        and the smallest stream kept. A line without a tab is\n"
    "                        a name with the command line's options.\n"
    "  -T N                  encoder threads (default 1, 0: one per processor)\n"
    "  --channel=NAME        write a product-information block with this\n"
    "  --product-version=V   channel name (63 bytes) and version (31 bytes)\n"
    "  --sign KEY.pem        sign with this Ed25519 private key (PEM); repeat\n"
    "                        for up to 8 signatures. Every key is loaded before\n"
    "                        anything else is done.\n"
    "  --passphrase-file FILE\n"
    "                        passphrases of protected keys, one a line, in the\n"
    "                        order of --sign (the last line serves the keys after\n"
    "                        it; '-': standard input). Without it a protected key\n"
    "                        asks on the terminal, and is refused without one.\n"
    "  --progress-fd N       (--encode) write the number of input bytes encoded\n"
    "                        so far to descriptor N, a line at a time\n"
    "Extract options:\n"
    "  -k, --keep-old-files  leave an existing file as it is and report it\n"
    "  -O, --to-stdout       write the entries' contents to standard output\n"
    "List options:\n"
    "  -v                    also decode every entry: decoded size, product info\n"
    "  --filters             also decode every entry, and show its filters after\n"
    "                        the decoded size: mode, stored, decoded, filters, name\n"
    "  --keys KEYS.pem       name the key that verifies each signature\n"
    "  --help                show this text\n"
    "  --version             show the version\n";

// --progress-fd: the running count of input bytes, written as a line.
struct ProgressOutput {
  // Stays -1 unless --progress-fd gives a descriptor; main installs WriteProgress only when this
  // is 0 or more.
  int fd = -1;
  // Running sum of every byte count reported so far; each line written carries this sum, not the
  // latest increment.
  uint64_t total = 0;
};

// Called by the encoder through options.progress, with the context set to main's ProgressOutput.
// Calls with 4096 and then 1000 write "4096\n" and then "5096\n".
void WriteProgress(void* context, uint64_t bytes) {
  auto* progress = static_cast<ProgressOutput*>(context);
  progress->total += bytes;
  // The largest 64-bit value has 20 digits, so with the newline and the terminator at most 22
  // bytes are needed and snprintf never truncates here; length is what gets written.
  char line[32];
  int length =
      snprintf(line, sizeof(line), "%llu\n", static_cast<unsigned long long>(progress->total));
  // A reader that went away only loses the display.
  ssize_t ignored = write(progress->fd, line, static_cast<size_t>(length));
  (void)ignored;
}

// Used for --help and --version so that a failed write to standard output still yields a failing
// exit status instead of 0.
int Print(const char* text) {
  fputs(text, stdout);
  return fflush(stdout) == 0 ? 0 : Fail("writing to standard output: %s", strerror(errno));
}

// Only these letters set a mode and make a cluster take the following argument as its archive.
bool IsMode(char c) { return c == 'c' || c == 't' || c == 'x'; }

}  // namespace

// Parses every argument into settings, group and progress first. It then checks which options go
// with which mode, and only then dispatches. Modes are 'c', 't' and 'x' from short letters, 'E'
// for --encode, 'G' for --make-group, 'L' for --limits, 'V' for --verify and 'P' for
// --fingerprint; 0 means none was given.
int main(int argc, char** argv) {
  char mode = 0;
  const char* archive = nullptr;
  // Holds --encode's OUTDIR or --make-group's OUTPUT; only one of them can be set, because
  // set_mode refuses a second, different mode.
  const char* mode_argument = nullptr;  // --encode's OUTDIR, --make-group's OUTPUT
  GroupSettings group;                  // --codec, --level, --lzma-props, --estimate
  Settings settings;
  ProgressOutput progress;
  std::vector<std::string> operands;
  bool options_done = false;
  // A null value means the option was the last argument. A second name is refused whether it comes
  // from -f, --file or --file=.
  auto set_archive = [&](const char* value) -> int {
    if (!value) return Usage("missing archive name");
    if (archive) return Usage("the archive is named twice");
    archive = value;
    return 0;
  };
  // Repeating the same mode, as in -tt, is accepted. A different one is refused, and once --verify
  // or --fingerprint has set the mode every later mode is refused.
  auto set_mode = [&](char m) -> int {
    if (mode == 'V') return Usage("--verify goes alone");
    if (mode == 'P') return Usage("--fingerprint goes alone");
    if (mode && mode != m) return Usage("only one of -c, -t and -x");
    mode = m;
    return 0;
  };
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A lone "-" is an operand, so it can name standard input or output. Every argument after "--"
    // is one too.
    if (options_done || arg[0] != '-' || arg[1] == '\0') {
      operands.push_back(arg);
      continue;
    }
    // Consumes the next argument by advancing i, so the outer loop skips it; returns null when no
    // argument is left.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    // The cluster is walked one letter at a time. An unknown letter stops everything with status
    // 2, even if earlier letters were already applied.
    if (arg[1] != '-') {
      // A cluster of short options. A letter that takes a value takes the
      // rest of the cluster, or else the next argument; a mode letter
      // without -f in the cluster takes the next argument as its archive
      // when that does not look like an option (today's "-t ARCHIVE").
      bool wants_archive = false;
      bool has_f = false;
      for (const char* p = arg + 1; *p; ++p) {
        const char letter = *p;
        // "-C/tmp" yields "/tmp" and "-xvfa.upq" yields "a.upq". With nothing after the letter, as
        // in "-xvf a.upq", the next argument is taken instead.
        auto letter_value = [&]() -> const char* {
          const char* rest = p + 1;
          // Moves p onto the cluster's last character, so the loop's ++p reaches the terminator
          // and no later letter of the cluster is read as an option.
          p += strlen(p) - 1;  // the cluster ends here
          return *rest ? rest : value();
        };
        if (IsMode(letter)) {
          if (int r = set_mode(letter)) return r;
          wants_archive = true;
        } else if (letter == 'f') {
          has_f = true;
          if (int r = set_archive(letter_value())) return r;
        } else if (letter == 'C') {
          const char* d = letter_value();
          if (!d) return Usage("missing directory after -C");
          settings.dir = d;
        } else if (letter == 'T') {
          const char* n = letter_value();
          char* end;
          // "0" is accepted and, per the help, means one thread per processor. Anything over 1024,
          // an empty string or trailing characters are refused.
          unsigned long threads = n ? strtoul(n, &end, 10) : 0;
          if (!n || !*n || *end || threads > 1024) return Usage("-T takes a thread count");
          settings.encoding.options.threads = static_cast<uint32_t>(threads);
        } else if (letter == 'v') {
          settings.verbose = true;
        } else if (letter == 'k') {
          settings.keep_old_files = true;
        } else if (letter == 'O') {
          settings.to_stdout = true;
        } else if (letter == 'h') {
          return Print(kUsage);
        } else if (letter == 'e') {
          settings.encoding.extreme = true;
        } else if (letter >= '0' && letter <= '9') {
          settings.encoding.options.preset = static_cast<uint32_t>(letter - '0');
        } else {
          fprintf(stderr, "upq: unknown option -%c (see upq --help)\n", letter);
          return 2;
        }
      }
      // "-tv a.upq" takes a.upq and "-t -" takes standard input. "-t --keys k" takes nothing, and
      // neither does a cluster that had -f or a run where an archive was already named.
      if (wants_archive && !has_f && !archive && i + 1 < argc &&
          (argv[i + 1][0] != '-' || strcmp(argv[i + 1], "-") == 0)) {
        archive = argv[++i];
      }
      continue;
    }
    // Only sets the flag; the check at the top of the loop then turns every later argument into an
    // operand.
    if (strcmp(arg, "--") == 0) {
      options_done = true;
    } else if (strcmp(arg, "--help") == 0) {
      return Print(kUsage);
    } else if (strcmp(arg, "--version") == 0) {
      // VLM_PRODUCT_VERSION is pasted into the literal at compile time, so it must expand to a
      // string literal.
      return Print("upq " VLM_PRODUCT_VERSION "\n");
    } else if (strcmp(arg, "--encode") == 0) {
      if (int r = set_mode('E')) return r;
      mode_argument = value();
      if (!mode_argument) return Usage("missing directory after --encode");
    } else if (strcmp(arg, "--make-group") == 0) {
      if (int r = set_mode('G')) return r;
      mode_argument = value();
      if (!mode_argument) return Usage("missing output after --make-group");
    } else if (strcmp(arg, "--limits") == 0) {
      if (int r = set_mode('L')) return r;
    } else if (strcmp(arg, "--estimate") == 0) {
      group.estimate = true;
    } else if (strcmp(arg, "--level") == 0) {
      const char* n = value();
      char* end;
      long level = n ? strtol(n, &end, 10) : 0;
      // The whole string must be a number: "1x" leaves end on 'x' and is refused, as is "" because
      // of the !*n test.
      if (!n || !*n || *end || level < 1 || level > 22) return Usage("--level takes 1 to 22");
      group.level = static_cast<int>(level);
    } else if (strcmp(arg, "--codec") == 0) {
      const char* n = value();
      if (!n || (strcmp(n, "zstd") != 0 && strcmp(n, "lzma2") != 0)) {
        return Usage("--codec takes zstd or lzma2");
      }
      // After the check above only "zstd" and "lzma2" remain, so the first letter alone tells them
      // apart.
      group.lzma2 = n[0] == 'l';
    } else if (strcmp(arg, "--lzma-preset") == 0) {
      const char* n = value();
      if (!n || n[0] < '0' || n[0] > '9' || (n[1] && strcmp(n + 1, "e") != 0)) {
        return Usage("--lzma-preset takes 0 to 9, optionally followed by 'e'");
      }
      // The digit sits in the low bits and 'e' sets bit 31, liblzma's LZMA_PRESET_EXTREME flag:
      // "9e" gives 9 | 0x80000000, "9" gives 9.
      group.lzma_preset = static_cast<uint32_t>(n[0] - '0') | (n[1] ? 1u << 31 : 0);
    } else if (strcmp(arg, "--lzma-props") == 0) {
      const char* n = value();
      int lc, lp, pb, used = 0;
      // Each %1d takes one digit, and %n records how many characters were read. "3,0,2" sets used
      // to 5 and n[5] is the terminator, so it is accepted; "3,0,22" stops after the first 2, n[5]
      // is '2' and the value is refused.
      if (!n || sscanf(n, "%1d,%1d,%1d%n", &lc, &lp, &pb, &used) != 3 || n[used] || lc + lp > 4 ||
          pb > 4) {
        return Usage("--lzma-props takes LC,LP,PB with LC+LP at most 4 and PB at most 4");
      }
      group.lc = lc, group.lp = lp, group.pb = pb;
    } else if (strcmp(arg, "--file") == 0 || strncmp(arg, "--file=", 7) == 0) {
      // For "--file" arg[6] is the terminator and the next argument is taken. For "--file=a.upq"
      // it is '=' and the name starts at arg+7.
      if (int r = set_archive(arg[6] == '=' ? arg + 7 : value())) return r;
    } else if (strcmp(arg, "--list") == 0) {
      settings.list = value();
      if (!settings.list) return Usage("missing list file after --list");
    } else if (strcmp(arg, "--filters") == 0) {
      settings.filters = true;
    } else if (strcmp(arg, "--verbose") == 0) {
      settings.verbose = true;
    } else if (strcmp(arg, "--keep-old-files") == 0) {
      settings.keep_old_files = true;
    } else if (strcmp(arg, "--to-stdout") == 0) {
      settings.to_stdout = true;
    } else if (strcmp(arg, "--verify") == 0 || strcmp(arg, "--fingerprint") == 0) {
      // Any earlier mode is refused here directly, without set_mode, because these modes take no
      // companion. arg[2] tells "--verify" from "--fingerprint".
      if (mode) return Usage(arg[2] == 'v' ? "--verify goes alone" : "--fingerprint goes alone");
      mode = arg[2] == 'v' ? 'V' : 'P';
      // Only --verify takes its key file right away; --fingerprint takes its key files from the
      // operands.
      if (mode == 'V') {
        settings.key_file = value();
        if (!settings.key_file) return Usage("missing key file after --verify");
      }
    } else if (strcmp(arg, "--sign") == 0) {
      const char* key = value();
      if (!key) return Usage("missing key file after --sign");
      // The check runs before the push, so the key after the kUpqMaxSignatures-th is the one
      // refused.
      if (settings.sign_keys.size() == kUpqMaxSignatures) return Usage("at most 8 --sign keys");
      settings.sign_keys.push_back(key);
    } else if (strcmp(arg, "--passphrase-file") == 0) {
      // Read later by LoadSigningKeys or PrintFingerprints; the check after the loop limits it to
      // -c and --fingerprint.
      settings.passphrase_file = value();
      if (!settings.passphrase_file) return Usage("missing file after --passphrase-file");
    } else if (strcmp(arg, "--keys") == 0) {
      // Shares key_file with --verify, which is why the later --keys check also lets mode 'V'
      // through.
      settings.key_file = value();
      if (!settings.key_file) return Usage("missing key file after --keys");
    } else if (strcmp(arg, "--progress-fd") == 0) {
      const char* n = value();
      char* end;
      long fd = n ? strtol(n, &end, 10) : -1;
      if (!n || !*n || *end || fd < 0 || fd > 65535) return Usage("--progress-fd takes a number");
      // Range-checked but not opened or tested; writes to it go through WriteProgress, whose write
      // result is ignored.
      progress.fd = static_cast<int>(fd);
    } else if (const char* why = nullptr;
               OptionResult r = ApplyEncodingOption(arg, &settings.encoding, &why)) {
      // A nonzero result means the option was recognised. Only kBadValue stops the parse; any
      // other nonzero result means it was applied to settings.encoding.
      if (r == kBadValue) return Usage(why);
    } else if (strncmp(arg, "--channel=", 10) == 0) {
      // Points into argv, which outlives every use in main.
      settings.options.channel = arg + 10;
    } else if (strncmp(arg, "--product-version=", 18) == 0) {
      settings.options.version = arg + 18;
    } else {
      fprintf(stderr, "upq: unknown option %s (see upq --help)\n", arg);
      return 2;
    }
  }
  if (progress.fd >= 0) {
    // Checked after the loop, so --progress-fd may appear before --encode on the command line.
    if (mode != 'E') return Usage("--progress-fd goes with --encode");
    settings.encoding.options.progress = WriteProgress;
    settings.encoding.options.progress_context = &progress;
  }
  {
    // The header's fields stay; the encoding's are the command line's.
    UpqWriterOptions resolved = settings.encoding.Resolved();
    // Resolved() builds the options from settings.encoding alone, so the channel and version set
    // from --channel and --product-version are copied across before settings.options is replaced.
    resolved.channel = settings.options.channel;
    resolved.version = settings.options.version;
    settings.options = resolved;
  }
  if (!settings.sign_keys.empty() && mode != 'c') return Usage("--sign goes with -c");
  // 'P' is allowed because --fingerprint can load protected private keys too.
  if (settings.passphrase_file && mode != 'c' && mode != 'P') {
    return Usage("--passphrase-file goes with --sign or --fingerprint");
  }
  if (settings.list && mode != 'c' && mode != 'E' && mode != 'G') {
    return Usage("--list goes with -c, --encode or --make-group");
  }
  if (settings.key_file && mode != 't' && mode != 'V') return Usage("--keys goes with -t");
  if (settings.keep_old_files && mode != 'x') return Usage("-k goes with -x");
  if (settings.to_stdout && mode != 'x') return Usage("-O goes with -x");
  // With --verify the archive is an operand, so -f is refused there as well.
  if (archive && mode != 'c' && mode != 't' && mode != 'x') {
    return Usage("-f goes with -c, -t or -x");
  }
  if ((mode == 'c' || mode == 't' || mode == 'x') && !archive) {
    return Usage("missing archive name");
  }
  ArchiveName name;
  switch (mode) {
    case 'c':
      // Create gets the raw name, "-" included, while the reading modes first pass it through
      // NameArchive.
      return Create(archive, operands, settings);
    case 'E':
      if (!operands.empty()) return Usage("--encode takes its entries from --list");
      return EncodeEntries(mode_argument, settings);
    case 't':
      if (!operands.empty()) return Usage("-t takes no names");
      if (int r = NameArchive(archive, &name)) return r;
      return List(name, settings);
    case 'V':
      if (operands.size() != 1) return Usage("--verify takes one archive");
      if (int r = NameArchive(operands[0].c_str(), &name)) return r;
      return Verify(name, settings);
    case 'P':
      // An empty operand list is reported as a usage error inside PrintFingerprints.
      return PrintFingerprints(operands, settings);
    case 'G':
      if (!settings.list || !operands.empty()) return Usage("--make-group takes a --list");
      return MakeGroup(mode_argument, settings.list, group);
    case 'L':
      return PrintGroupLimits();
    case 'x':
      if (int r = NameArchive(archive, &name)) return r;
      return Extract(name, operands, settings);
    // Reached when mode is still 0, such as when only options like -v or --dict were given.
    default:
      return Usage("one of -c, -t or -x is needed");
  }
}
