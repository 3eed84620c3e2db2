// End-to-end runs of the real upq binary in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "updater/formats/upq_test_util.h"

namespace {

using namespace upq_test;

// Copies the bytes one by one into a string, zero bytes included, so archive contents and
// extracted data can be compared with captured output.
std::string ToString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Outcome of one run of the tool: the exit code (-1 when it did not exit normally) and everything
// it wrote to standard output and standard error.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

class UpqTool : public testing::Test {
 protected:
  ToolRun Upq(const std::string& args) {
    std::string cmd =
        std::string(UPQ_BINARY) + " " + args + " >" + (dir_ / "stdout") + " 2>" + (dir_ / "stderr");
    // std::system returns a wait status, not an exit code, so it is decoded below.
    int raw = std::system(cmd.c_str());
    Bytes out = ReadFile(dir_ / "stdout");
    Bytes err = ReadFile(dir_ / "stderr");
    // A run killed by a signal reports -1, which no expected status in these tests matches.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(out.begin(), out.end()),
            std::string(err.begin(), err.end())};
  }

  // Writes a file under the test directory, creating its parent directories first. The chmod sets
  // the exact mode whatever the umask, because listings and extraction are checked against modes
  // such as 0755 and 0640.
  void MakeFile(const std::string& rel, const Bytes& data, mode_t mode) {
    std::string path = dir_ / rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, data);
    chmod(path.c_str(), mode);
  }

  // Counts newline characters, so a last line without '\n' is not counted. For example, "a\nb"
  // counts as 1.
  static int Lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  // GoogleTest creates a new fixture for each test, so each test gets its own directory.
  TempDir dir_;
};

TEST_F(UpqTool, CreateListExtractRoundTrip) {
  // The running test binary is a real executable, which gives the --x86 filter machine code to
  // work on.
  const Bytes exe = ReadFile("/proc/self/exe");
  MakeFile("src/bin/tool", exe, 0755);
  MakeFile("src/lib/data.txt", TextBytes(70000, 1), 0640);
  MakeFile("src/updatev3.manifest", ToBytes("type \"complete\"\n"), 0644);
  const std::string a = dir_ / "a.upq";
  ToolRun r = Upq("-c " + a + " -C " + dir_.path() +
                  "/src --x86 --check=crc32 -1 -T 2"
                  " --channel=beta --product-version=130.0b2 .");
  // Success is silent: nothing on stderr.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  r = Upq("-t " + a);
  ASSERT_EQ(r.status, 0) << r.err;
  // Directory contents in name order; mode, stored size, name.
  ASSERT_EQ(Lines(r.out), 3) << r.out;
  // Modes are listed as four octal digits followed by a space.
  EXPECT_NE(r.out.find("0755 "), std::string::npos);
  // " bin/tool" is 9 characters, so finding it 9 characters before the first newline means
  // bin/tool ends the first line, which makes it the first entry in name order.
  EXPECT_EQ(r.out.find(" bin/tool\n"), r.out.find('\n') - 9);
  EXPECT_NE(r.out.find("0640 "), std::string::npos);
  EXPECT_NE(r.out.find(" updatev3.manifest\n"), std::string::npos);

  r = Upq("-t " + a + " -v");
  ASSERT_EQ(r.status, 0) << r.err;
  // rfind with a start position of 0 returns 0 only when the text begins with the given prefix, so
  // the product line must come first in the verbose listing.
  EXPECT_EQ(r.out.rfind("product: channel beta, version 130.0b2\n", 0), 0u) << r.out;
  // The verbose listing also shows the original size of each entry, here the size of the
  // executable.
  EXPECT_NE(r.out.find(" " + std::to_string(exe.size()) + " bin/tool\n"), std::string::npos);

  r = Upq("-x " + a + " -C " + dir_.path() + "/out");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir_ / "out/bin/tool"), exe);
  EXPECT_EQ(ReadFile(dir_ / "out/lib/data.txt"), TextBytes(70000, 1));
  struct stat st;
  ASSERT_EQ(stat((dir_ / "out/bin/tool").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits of st_mode so that only the permission bits are
  // compared.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Named entries only.
  r = Upq("-x " + a + " -C " + dir_.path() + "/some lib/data.txt");
  ASSERT_EQ(r.status, 0) << r.err;
  // The space in the argument makes "-C .../some" and "lib/data.txt" separate words, so only that
  // entry is extracted, under some/.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "some/lib/data.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "some/bin"));
}

// A list file gives each entry its encodings; the smallest is kept, --encode
// writes the same streams to files, and --stored puts them into an archive
// as they are. --filters shows what each entry was stored with.
TEST_F(UpqTool, PerEntryEncodings) {
  const Bytes exe = ReadFile("/proc/self/exe");
  MakeFile("src/bin/tool", exe, 0755);
  MakeFile("src/data.txt", TextBytes(70000, 1), 0640);
  MakeFile("src/tiny", ToBytes("tiny\n"), 0644);
  const std::string d = dir_.path();
  // Each line holds encoding options, a tab, then the entry name. "|" separates alternative
  // encodings, and a line with only a name uses the command line's options.
  WriteFile(dir_ / "list", ToBytes("--dict=fit|--dict=fit --x86\tbin/tool\n"
                                   "--lc=0 --lp=4 --pb=0 --dict=fit --check=crc32\tdata.txt\n"
                                   "tiny\n"));
  ToolRun r = Upq("-c " + d + "/a.upq -C " + d + "/src -1 --list " + d + "/list");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Upq("-t " + d + "/a.upq --filters");
  ASSERT_EQ(r.status, 0) << r.err;
  // The x86 filter wins on a real executable; the dictionaries shrink to the
  // entries (70000 bytes fit in 96 KiB); "tiny" has the command line's -1 as it is.
  EXPECT_NE(r.out.find(" " + std::to_string(exe.size()) + " x86,lzma2(dict="), std::string::npos)
      << r.out;
  // 70000 bytes is more than 64 KiB and less than 96 KiB, which gives the expected dictionary
  // size. The lc, lp, pb and crc32 settings from the list line appear as written.
  EXPECT_NE(r.out.find(" 70000 lzma2(dict=96KiB,lc=0,lp=4,pb=0),crc32 data.txt\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" 5 lzma2(dict=1MiB),crc64 tiny\n"), std::string::npos) << r.out;
  // The encodings chosen per entry must still decode to the original files.
  ASSERT_EQ(Upq("-x " + d + "/a.upq -C " + d + "/out").status, 0);
  EXPECT_EQ(ReadFile(dir_ / "out/bin/tool"), exe);
  EXPECT_EQ(ReadFile(dir_ / "out/data.txt"), TextBytes(70000, 1));

  // --encode writes one stream file per entry into the streams directory instead of an archive,
  // and reports what it chose.
  r = Upq("--encode " + d + "/streams -C " + d + "/src -1 --list " + d + "/list");
  ASSERT_EQ(r.status, 0) << r.err;
  // stored size, original size, chosen encoding, name
  EXPECT_NE(r.out.find(" " + std::to_string(exe.size()) + " 2 bin/tool\n"), std::string::npos)
      << r.out;
  // The third column is the 1-based number of the winning alternative: bin/tool reports 2 (its
  // second, x86 alternative), and data.txt reports 1 (its only alternative).
  EXPECT_NE(r.out.find(" 70000 1 data.txt\n"), std::string::npos) << r.out;
  EXPECT_EQ(Lines(r.out), 3);
  // Every entry is given as --stored, so the stream files are taken as they are, without
  // re-encoding.
  WriteFile(dir_ / "stored", ToBytes("--stored\tbin/tool\n--stored\tdata.txt\n--stored\ttiny\n"));
  r = Upq("-c " + d + "/b.upq -C " + d + "/streams --list " + d + "/stored");
  ASSERT_EQ(r.status, 0) << r.err;
  // Byte-for-byte equality shows that streams from --encode, put back with --stored, rebuild
  // exactly the archive that -c made from the same list.
  EXPECT_EQ(ReadFile(dir_ / "b.upq"), ReadFile(dir_ / "a.upq"));
}

TEST_F(UpqTool, ExtractionStaysInsideTheDirectory) {
  // The three escaping names share one stream. Only "ok/file" has a name that stays inside the
  // directory.
  const Bytes xz = XzEncode(ToBytes("evil"));
  WriteFile(dir_ / "bad.upq", BuildArchive({{"../escaped", xz},
                                            {"/tmp/absolute-upq-test", xz},
                                            {"a/../../escaped2", xz},
                                            {"ok/file", XzEncode(ToBytes("fine"))}}));
  // A link planted at a destination is replaced, not written through.
  std::filesystem::create_directories(dir_ / "out/ok");
  WriteFile(dir_ / "victim", ToBytes("untouched"));
  // out/ok/file is a link to a file outside the extraction directory.
  std::filesystem::create_symlink(dir_ / "victim", dir_ / "out/ok/file");

  ToolRun r = Upq("-x " + (dir_ / "bad.upq") + " -C " + (dir_ / "out"));
  // One error line for each of the three refused names, and exit code 1. The legitimate entry is
  // still extracted.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err), 3) << r.err;
  EXPECT_NE(r.err.find("../escaped: refusing"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escaped"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escaped2"));
  // The absolute name is checked at its literal location, outside the test directory.
  EXPECT_FALSE(std::filesystem::exists("/tmp/absolute-upq-test"));
  EXPECT_EQ(ReadFile(dir_ / "out/ok/file"), ToBytes("fine"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "out/ok/file"));
  EXPECT_EQ(ReadFile(dir_ / "victim"), ToBytes("untouched"));
}

// tar's forms: clustered letters, -f (or --file) and "-" for standard input
// and output; each gives what the classic form gives.
TEST_F(UpqTool, TarStyleCommandLines) {
  MakeFile("src/a.txt", TextBytes(3000, 1), 0644);
  MakeFile("src/d/b.txt", TextBytes(100, 2), 0600);
  const std::string d = dir_.path(), a = d + "/a.upq";
  ASSERT_EQ(Upq("-c " + a + " -C " + d + "/src .").status, 0);
  // The archive's raw bytes are kept as text so they can be compared with what "-c -" writes to
  // stdout.
  const std::string archive = ToString(ReadFile(a));
  // Output of the classic forms, used as the reference for the tar-style forms.
  const std::string plain = Upq("-t " + a).out, verbose = Upq("-t " + a + " -v").out;
  ASSERT_EQ(Lines(plain), 2);
  // What -v prints: entry names, one per line, in archive order.
  const std::string names = "a.txt\nd/b.txt\n";
  // Each case records its own source line so that SCOPED_TRACE can point to the failing case.
  const struct {
    int line;
    std::string args;
    std::string out;
    std::string err;
  } cases[] = {
      {__LINE__, "-tf " + a, plain, ""},
      {__LINE__, "-t -f " + a, plain, ""},
      {__LINE__, "--file=" + a + " -t", plain, ""},
      {__LINE__, "-f" + a + " -t", plain, ""},  // the value joined to its letter
      {__LINE__, "-t - <" + a, plain, ""},
      {__LINE__, "-tf - <" + a, plain, ""},
      {__LINE__, "-tv " + a, verbose, ""},
      {__LINE__, "-tvf " + a, verbose, ""},
      {__LINE__, "-vtf - <" + a, verbose, ""},
      // -c: the same archive to a file or to stdout; -v names the entries,
      // on stderr when the archive goes to stdout.
      {__LINE__, "-cf " + d + "/b.upq -C " + d + "/src .", "", ""},
      {__LINE__, "-cvf " + d + "/c.upq -C " + d + "/src .", names, ""},
      {__LINE__, "-c - -C " + d + "/src .", archive, ""},
      {__LINE__, "-cvC " + d + "/src -f - .", archive, names},
      // -x: from a file or stdin; -v names the entries; -O writes the
      // contents to stdout (and the names to stderr).
      {__LINE__, "-xvf " + a + " -C " + d + "/x1", names, ""},
      {__LINE__, "-x - -C " + d + "/x2 <" + a, "", ""},
      {__LINE__, "-xOf " + a + " d/b.txt", ToString(TextBytes(100, 2)), ""},
      {__LINE__, "-xvO - a.txt d/b.txt <" + a,
       ToString(TextBytes(3000, 1)) + ToString(TextBytes(100, 2)), names},
  };
  // Each case must exit 0 and match both expected outputs exactly. An empty expectation means
  // nothing at all was written to that stream.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ToolRun r = Upq(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == c.out) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
  // The archives that -cf and -cvf wrote to files must be identical to the one made with the
  // classic -c form.
  EXPECT_EQ(ReadFile(dir_ / "b.upq"), ReadFile(a));
  EXPECT_EQ(ReadFile(dir_ / "c.upq"), ReadFile(a));
  // The directories extracted from a file (x1) and from stdin (x2) must both hold the original
  // contents.
  for (const char* out : {"x1", "x2"}) {
    EXPECT_EQ(ReadFile(d + "/" + out + "/a.txt"), TextBytes(3000, 1));
    EXPECT_EQ(ReadFile(d + "/" + out + "/d/b.txt"), TextBytes(100, 2));
  }

  ToolRun version = Upq("--version");
  EXPECT_EQ(version.status, 0);
  // VLM_PRODUCT_VERSION is pasted in as a string literal, so it must expand to one.
  EXPECT_EQ(version.out, "upq " VLM_PRODUCT_VERSION "\n");
}

// Extraction replaces an existing file, as tar does; -k keeps it, reports
// it and extracts the rest.
TEST_F(UpqTool, KeepOldFiles) {
  MakeFile("src/a.txt", ToBytes("archived a"), 0644);
  MakeFile("src/b.txt", ToBytes("archived b"), 0644);
  const std::string d = dir_.path(), a = d + "/a.upq";
  ASSERT_EQ(Upq("-cf " + a + " -C " + d + "/src a.txt b.txt").status, 0);
  // Runs the same scenario for the short option and the long option.
  for (const char* keep : {"-k", "--keep-old-files"}) {
    SCOPED_TRACE(keep);
    // Each pass starts with a local a.txt and no b.txt. This way the second pass again checks that
    // b.txt is extracted.
    MakeFile("out/a.txt", ToBytes("mine"), 0644);
    std::filesystem::remove(dir_ / "out/b.txt");
    ToolRun r = Upq("-xf " + a + " -C " + d + "/out " + keep);
    // Keeping a file is reported as a failure (exit 1), even though the other entries are
    // extracted.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "upq: " + d + "/out/a.txt: already exists; kept (-k)\n");
    EXPECT_EQ(ReadFile(dir_ / "out/a.txt"), ToBytes("mine"));
    EXPECT_EQ(ReadFile(dir_ / "out/b.txt"), ToBytes("archived b"));
  }
  // Without -k the local copy is replaced and the run succeeds.
  ToolRun r = Upq("-xf " + a + " -C " + d + "/out");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir_ / "out/a.txt"), ToBytes("archived a"));
}

// Each failure: non-zero exit and exactly one line on stderr saying why.
TEST_F(UpqTool, FailuresGiveOneLine) {
  MakeFile("src/f", ToBytes("x"), 0644);
  std::filesystem::create_symlink("f", dir_ / "src/link");
  // Two copies of one stream. One gets a single zero byte after its end, and the other is cut to
  // half its length below.
  Bytes truncated = XzEncode(TextBytes(5000, 2));
  Bytes trailing = XzEncode(TextBytes(5000, 2));
  trailing.push_back(0);
  WriteFile(dir_ / "src/trailing.xz", trailing);
  truncated.resize(truncated.size() / 2);
  // The same cut stream goes both inside an archive and, as a loose file, to --stored.
  WriteFile(dir_ / "trunc.upq", BuildArchive({{"e", truncated}}));
  WriteFile(dir_ / "src/trunc.xz", truncated);
  // A FIFO serves as an existing output path that is not a regular file.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  // The list files cover, in order: an unknown option, an alternative where lc + lp is 5, and
  // --stored mixed into alternatives.
  WriteFile(dir_ / "bogus.list", ToBytes("-9 --bogus\tf\n"));
  WriteFile(dir_ / "lclp.list", ToBytes("-9|--lc=4 --lp=1\tf\n"));
  WriteFile(dir_ / "mixed.list", ToBytes("-1|--stored\tf\n"));
  WriteFile(dir_ / "notupq", ToBytes("just some text, long enough for a header"));
  const std::string d = dir_.path();
  const struct {
    int line;
    std::string args;
    int status;
    const char* says;
  } cases[] = {
      {__LINE__, "-x " + d + "/missing.upq", 1, "No such file"},
      {__LINE__, "-t " + d + "/notupq", 1, "not an update archive"},
      {__LINE__, "-x " + d + "/trunc.upq -C " + d + "/o", 1, "truncated"},
      {__LINE__, "-t " + d + "/trunc.upq -v", 1, "truncated"},
      {__LINE__, "-c " + d + "/n.upq -C " + d + "/src link", 1, "symbolic link"},
      {__LINE__, "-c " + d + "/n.upq -C " + d + "/src nothing", 1, "No such file"},
      {__LINE__, "-c " + d + "/n.upq -C " + d + "/src /etc/passwd", 1, "relative"},
      {__LINE__, "-c " + d + "/n.upq -C " + d + "/src --channel=x f", 1, "both"},
      {__LINE__, "-c " + d + "/n.upq", 2, "no files"},
      {__LINE__, "-c " + d + "/n.upq --check=sha256 f", 2, "--check"},
      // Encodings the updater's reader would refuse are refused here.
      {__LINE__, "-c " + d + "/n.upq -C " + d + "/src --lc=4 --lp=1 f", 1, "lc + lp at most 4"},
      {__LINE__, "-c " + d + "/n.upq -C " + d + "/src --dict=67108865 f", 1, "64 MiB"},
      {__LINE__, "-c " + d + "/n.upq -C " + d + "/src --dict=4095 f", 1, "4 KiB to 64 MiB"},
      {__LINE__, "-c " + d + "/n.upq -C " + d + "/src --lc=5 f", 2, "0 to 4"},
      {__LINE__, "-c " + d + "/n.upq -C " + d + "/src --stored f", 1, "not a stream the updater"},
      {__LINE__, "-c " + d + "/n.upq -C " + d + "/src --stored trunc.xz", 1, "truncated"},
      {__LINE__, "-c " + d + "/n.upq -C " + d + "/src --stored trailing.xz", 1, "bytes follow"},
      {__LINE__, "-c " + d + "/n.upq -C " + d + "/src --list " + d + "/missing", 1, "No such file"},
      {__LINE__, "-c " + d + "/n.upq -C " + d + "/src --list " + d + "/bogus.list", 1,
       "bogus.list:1: --bogus is not an encoding option"},
      {__LINE__, "-c " + d + "/n.upq -C " + d + "/src --list " + d + "/lclp.list", 1,
       "lc + lp at most 4"},
      {__LINE__, "-c " + d + "/n.upq -C " + d + "/src --list " + d + "/mixed.list", 1,
       "--stored cannot be one of several"},
      {__LINE__, "--encode " + d + "/enc -C " + d + "/src f", 2, "--list"},
      // An existing path that is not a regular file is never replaced.
      {__LINE__, "-c " + d + "/fifo -C " + d + "/src f", 1, "not a regular file"},
      {__LINE__, "-c /dev/null -C " + d + "/src f", 1, "not a regular file"},
      {__LINE__, "--bogus", 2, "unknown option"},
      {__LINE__, "--make-group " + d + "/g --list " + d + "/l --codec xz", 2,
       "--codec takes zstd or lzma2"},
      // LZMA2 allows at most 4 literal bits in all.
      {__LINE__, "--make-group " + d + "/g --list " + d + "/l --lzma-props 3,2,0", 2,
       "--lzma-props takes"},
      {__LINE__, "--make-group " + d + "/g --list " + d + "/l --lzma-props 0,0", 2,
       "--lzma-props takes"},
      {__LINE__, "--make-group " + d + "/g --list " + d + "/l --lzma-preset 9x", 2,
       "--lzma-preset takes"},
      {__LINE__, "", 2, "one of -c, -t or -x"},
      // tar-style command lines.
      {__LINE__, "-t", 2, "missing archive name"},
      {__LINE__, "-tf", 2, "missing archive name"},
      {__LINE__, "-t -v", 2, "missing archive name"},
      {__LINE__, "-tf " + d + "/a.upq -f " + d + "/b.upq", 2, "named twice"},
      {__LINE__, "-tx " + d + "/a.upq", 2, "only one of"},
      {__LINE__, "-tq " + d + "/a.upq", 2, "unknown option -q"},
      {__LINE__, "-tk " + d + "/a.upq", 2, "-k goes with -x"},
      {__LINE__, "-tO " + d + "/a.upq", 2, "-O goes with -x"},
      {__LINE__, "--verify " + d + "/k.pub -f " + d + "/a.upq", 2, "-f goes with"},
      {__LINE__, "-t " + d + "/a.upq --progress-fd 1", 2, "--progress-fd goes with --encode"},
      {__LINE__, "-tf - <" + d + "/notupq", 1, "(standard input): not an update archive"},
  };
  // Every failure, whatever its exit code, must produce exactly one stderr line containing the
  // expected phrase.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ToolRun r = Upq(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // None of the failed -c runs may leave n.upq behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "n.upq"));

  ToolRun help = Upq("--help");
  EXPECT_EQ(help.status, 0);
  // Help goes to stdout, starts with the usage line, and exits 0.
  EXPECT_EQ(help.out.rfind("Usage: upq", 0), 0u);
}

// Keys made by the openssl command line, as the README tells publishers; the
// fingerprints are checked against its DER output.
class UpqSigning : public UpqTool {
 protected:
  // Makes three ed25519 key pairs with openssl: a private key in NAME.pem and a public key in
  // NAME.pub. An assertion failure here stops the test before its body runs.
  void SetUp() override {
    MakeFile("src/updatev3.manifest", ToBytes("type \"partial\"\nadd \"f\"\n"), 0644);
    MakeFile("src/f", TextBytes(5000, 3), 0644);
    for (const char* name : {"k1", "k2", "k3"}) {
      const std::string key = dir_ / name;
      ASSERT_EQ(Shell("openssl genpkey -algorithm ed25519 -out " + key +
                      ".pem && "
                      "openssl pkey -in " +
                      key + ".pem -pubout -out " + key + ".pub"),
                0);
    }
  }
  // Returns the raw wait status. Comparing it with 0 checks that the shell exited with code 0.
  int Shell(const std::string& command) { return std::system(command.c_str()); }
  // sha256sum prints 64 hex digits before the file name, so the first 64 bytes are the SHA-256 of
  // the DER public key. The output file is overwritten on each call.
  std::string Fingerprint(const char* name) {
    std::string out = dir_ / "fp";
    Shell("openssl pkey -pubin -in " + (dir_ / name) + ".pub -outform DER | sha256sum >" + out);
    Bytes text = ReadFile(out);
    return std::string(text.begin(), text.begin() + 64);
  }
};

TEST_F(UpqSigning, SignVerifyList) {
  const std::string d = dir_.path();
  // Signatures are numbered in the order of the --sign options: k1 is signature 1 and k2 is
  // signature 2.
  ToolRun r = Upq("-c " + d + "/s.upq -C " + d + "/src --sign " + d + "/k1.pem --sign " + d +
                  "/k2.pem updatev3.manifest f");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(Upq("-c " + d + "/u.upq -C " + d + "/src f").status, 0);

  r = Upq("--verify " + d + "/k2.pub " + d + "/s.upq");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            d + "/s.upq: signature 2 of 2 verified with key sha256:" + Fingerprint("k2") + "\n");
  const std::string both = d + "/both.pub";
  // The key file holds two PEM blocks, k3 and then k1. Verification succeeds through k1, which
  // matches signature 1.
  ASSERT_EQ(Shell("cat " + d + "/k3.pub " + d + "/k1.pub >" + both), 0);
  r = Upq("--verify " + both + " " + d + "/s.upq");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("signature 1 of 2 verified with key sha256:" + Fingerprint("k1")),
            std::string::npos);

  r = Upq("-t " + d + "/s.upq");
  ASSERT_EQ(r.status, 0) << r.err;
  // The text before the first entry line (mode 0644) must be exactly one line per signature.
  EXPECT_EQ(r.out.substr(0, r.out.find("0644")),
            "signature 1: algorithm 1 (ed25519), 64 bytes\n"
            "signature 2: algorithm 1 (ed25519), 64 bytes\n");
  r = Upq("-t " + d + "/s.upq --keys " + d + "/k1.pub");
  ASSERT_EQ(r.status, 0) << r.err;
  // With --keys, each signature shows the fingerprint of the key that verifies it, or says that
  // none did.
  EXPECT_EQ(r.out.substr(0, r.out.find("0644")),
            "signature 1: algorithm 1 (ed25519), 64 bytes, key sha256:" + Fingerprint("k1") +
                "\nsignature 2: algorithm 1 (ed25519), 64 bytes, verified by none of the keys\n");
  // Two signature lines plus two entry lines.
  EXPECT_EQ(Lines(r.out), 4);
  // An unsigned archive lists as it always did: entries only.
  r = Upq("-t " + d + "/u.upq");
  // The listing of an unsigned archive starts directly with an entry line.
  EXPECT_EQ(r.out.rfind("0644 ", 0), 0u) << r.out;
  EXPECT_EQ(Lines(r.out), 1);

  r = Upq("-x " + d + "/s.upq -C " + d + "/out");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir_ / "out/f"), TextBytes(5000, 3));
}

TEST_F(UpqSigning, FailuresGiveOneLine) {
  const std::string d = dir_.path();
  ASSERT_EQ(Upq("-c " + d + "/s.upq -C " + d + "/src --sign " + d + "/k1.pem f").status, 0);
  ASSERT_EQ(Upq("-c " + d + "/u.upq -C " + d + "/src f").status, 0);
  // Flipping one bit in the middle byte of the signed archive must make the k1 signature fail.
  Bytes flipped = ReadFile(d + "/s.upq");
  flipped[flipped.size() / 2] ^= 0x20;
  WriteFile(d + "/t.upq", flipped);
  // Nine signing keys, one more than the limit of 8.
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += " --sign " + d + "/k1.pem";
  const struct {
    int line;
    std::string args;
    int status;
    const char* says;
  } cases[] = {
      {__LINE__, "--verify " + d + "/k1.pub " + d + "/u.upq", 1, "not signed"},
      {__LINE__, "--verify " + d + "/k2.pub " + d + "/s.upq", 1, "none of 1 signatures"},
      {__LINE__, "--verify " + d + "/k1.pub " + d + "/t.upq", 1, "none of 1 signatures"},
      {__LINE__, "--verify " + d + "/k1.pub " + d + "/missing.upq", 1, "No such file"},
      {__LINE__, "--verify " + d + "/k1.pem " + d + "/s.upq", 1, "not a \"PUBLIC KEY\""},
      {__LINE__, "--verify " + d + "/none.pub " + d + "/s.upq", 1, "No such file"},
      {__LINE__, "-t " + d + "/s.upq --keys " + d + "/src/f", 1, "no PEM public key"},
      {__LINE__, "-c " + d + "/n.upq -C " + d + "/src --sign " + d + "/k1.pub f", 1,
       "not a PEM private key"},
      {__LINE__, "-c " + d + "/n.upq -C " + d + "/src" + nine + " f", 2, "at most 8"},
      {__LINE__, "-t " + d + "/s.upq --sign " + d + "/k1.pem", 2, "--sign goes with -c"},
      {__LINE__, "--verify " + d + "/k1.pub", 2, "one archive"},
      {__LINE__, "--verify " + d + "/k1.pub -t " + d + "/s.upq", 2, "--verify goes alone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ToolRun r = Upq(c.args);
    EXPECT_EQ(r.status, c.status);
    // No failure writes anything to stdout.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "n.upq"));
}

// Keys protected by a passphrase: refused before any work without one
// (standard input is not a terminal here), read from --passphrase-file
// otherwise; --fingerprint names keys as --verify does.
TEST_F(UpqSigning, ProtectedKeys) {
  const std::string d = dir_.path();
  // The private key is encrypted with the passphrase "secret". Its public half is extracted with
  // the same passphrase.
  ASSERT_EQ(Shell("openssl genpkey -algorithm ed25519 -aes256 -pass pass:secret -out " + d +
                  "/kp.pem && openssl pkey -in " + d + "/kp.pem -passin pass:secret -pubout -out " +
                  d + "/kp.pub"),
            0);
  // The trailing newline must not count as part of the passphrase, because "right" is expected to
  // work below.
  WriteFile(dir_ / "right", ToBytes("secret\n"));
  WriteFile(dir_ / "wrong", ToBytes("guess\n"));
  // Every failing case targets n.upq, whose absence is checked after the loop.
  const std::string create = "-c " + d + "/n.upq -C " + d + "/src ";
  const struct {
    int line;
    std::string args;
    const char* says;
  } failures[] = {
      {__LINE__, create + "--sign " + d + "/kp.pem f </dev/null",
       "kp.pem: the private key is protected by a passphrase; give it with --passphrase-file"},
      // The key comes first: the missing file is never looked at.
      {__LINE__, create + "--sign " + d + "/kp.pem missing </dev/null", "protected"},
      {__LINE__,
       create + "--sign " + d + "/k1.pem --sign " + d + "/kp.pem --passphrase-file " + d +
           "/wrong f",
       "kp.pem: wrong passphrase"},
      {__LINE__, create + "--sign " + d + "/kp.pem --passphrase-file " + d + "/none f",
       "none: No such file"},
      {__LINE__, "--fingerprint " + d + "/kp.pem </dev/null", "protected"},
  };
  // Each protected-key failure exits 1 with a single stderr line.
  for (const auto& c : failures) {
    SCOPED_TRACE(c.line);
    ToolRun r = Upq(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "n.upq"));

  // On a terminal upq asks for it (script(1) gives it one).
  const std::string typed = d + "/typed";
  // script runs upq on a pseudo-terminal. The one-second sleep delays the typed passphrase until
  // upq is waiting for it, and everything shown on the terminal is captured in "typed".
  ASSERT_EQ(Shell("(sleep 1; echo secret) | script -qec '" + std::string(UPQ_BINARY) +
                  " --fingerprint " + d + "/kp.pem' /dev/null >" + typed),
            0);
  const std::string shown = ToString(ReadFile(typed));
  EXPECT_NE(shown.find("Passphrase for " + d + "/kp.pem: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("sha256:" + Fingerprint("kp")), std::string::npos) << shown;

  // The passphrase comes from a file in one pass and from standard input ("-") in the other.
  for (const std::string& passphrase :
       {"--passphrase-file " + d + "/right", "--passphrase-file - <" + d + "/right"}) {
    SCOPED_TRACE(passphrase);
    ToolRun r = Upq("-c " + d + "/s.upq -C " + d + "/src --sign " + d + "/k1.pem --sign " + d +
                    "/kp.pem " + passphrase + " f");
    ASSERT_EQ(r.status, 0) << r.err;
    r = Upq("--verify " + d + "/kp.pub " + d + "/s.upq");
    EXPECT_EQ(r.out,
              d + "/s.upq: signature 2 of 2 verified with key sha256:" + Fingerprint("kp") + "\n");
    // A private key has the same fingerprint as its public half. Keys are listed in the order
    // given, and the passphrase applies to kp.pem.
    r = Upq("--fingerprint " + d + "/k1.pem " + d + "/kp.pem " + d + "/k2.pub " + passphrase);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, d + "/k1.pem: sha256:" + Fingerprint("k1") + "\n" + d +
                         "/kp.pem: sha256:" + Fingerprint("kp") + "\n" + d +
                         "/k2.pub: sha256:" + Fingerprint("k2") + "\n");
  }
}

}  // namespace
