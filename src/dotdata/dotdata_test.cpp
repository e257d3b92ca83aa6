/*
 * Drives the annotation writer against real files in a temporary tree and compares exact bytes,
 * whole error messages and the folder's listing. The audio files themselves are never created: a
 * test makes up an audio path and looks at the ".data" file beside it. Most tests go through
 * Write, with FilterRefusal or WriteRefusal asked for the same path where their answers must
 * agree. The tests about a target that changes mid-write call writeSafe directly, since it takes
 * the hook that runs just before the rename check. Refusals are checked twice, by their message
 * and by the target being left as it was.
 */
#include "dotdata/dotdata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/format.h"
#include "base/testing/temp_tree.h"
#include "dotdata/write_safe.h"

namespace vorn::dotdata {
namespace {

// The expected documents and messages below spell this name out instead of using the constant, so
// a change here must be repeated in them.
constexpr std::string_view kFilter = "kiwi-vorn-v4";

// googletest builds a new fixture object for each test, so tree_ is not shared and the exact
// listings compared through entries() concern the files of one test only.
class DotDataTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return tree_.path(name); }
  static std::string contents(const std::string& p) { return testdir::TempTree::contents(p); }
  // The stream is a temporary, so the bytes are flushed and the file closed when the statement
  // ends, before the code under test reads it. An existing file is truncated and rewritten in
  // place, which keeps it the same file; the in-place edits further down depend on that.
  static void put(const std::string& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Lists the names directly under the root and not what lies inside folders: the directory test
  // expects "f.wav.data" alone although that directory holds "sub".
  std::vector<std::string> entries() const { return tree_.entries(); }

  testdir::TempTree tree_;
};

// The third number of a call leaves no trace in the annotation file: in kFirstRun the 12.5 and
// 17.5 are followed by 0 and then 16000, the rate handed to Write.
const std::vector<calls::Call> kOneCall = {{12.5, 17.5, 3}};
const std::vector<Label> kOneLabel = {{"Kiwi", "Male", 70}};
// The exact bytes for kOneCall and kOneLabel at rate 16000 and duration 61.5: no spaces, and the
// keys of each object in alphabetical order. The long-name test compares with it too, so those
// arguments must stay the same in both places.
const std::string kFirstRun =
    R"([{"Duration":61.5,"Operator":"Auto","Reviewer":"None"},)"
    R"([12.5,17.5,0,16000,[{"calltype":"Male","certainty":70,"filter":"kiwi-vorn-v4","species":"Kiwi"}]]])";

// The filter decides the refusal, not the calls: the second Write brings another time and another
// label, and is still turned away because the first run left a label of kFilter.
TEST_F(DotDataTest, FirstRunWritesTheNewFileAndASecondRunIsRefused) {
  const std::string audio = path("a.wav");
  EXPECT_FALSE(FilterRefusal(audio, kFilter).has_value());  // nothing there yet
  ASSERT_FALSE(Write(audio, kOneCall, kOneLabel, 16000, 61.5, kFilter).has_value());
  EXPECT_EQ(contents(audio + ".data"), kFirstRun);
  EXPECT_FALSE(FilterRefusal(audio, "another-filter").has_value());  // a merge would go ahead
  ASSERT_TRUE(FilterRefusal(audio, kFilter).has_value());            // finished: known beforehand
  EXPECT_EQ(FilterRefusal(audio, kFilter)->Message(),
            audio + ".data already contains filter 'kiwi-vorn-v4' (refusing to clobber)");

  const std::vector<calls::Call> other = {{1, 6, 1}};
  const std::vector<Label> otherLabel = {{"Kiwi", "Female", 90}};
  auto err = Write(audio, other, otherLabel, 16000, 61.5, kFilter);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(),
            audio + ".data already contains filter 'kiwi-vorn-v4' (refusing to clobber)");
  EXPECT_EQ(contents(audio + ".data"), kFirstRun);
  // The listing also shows that neither the finished write nor the refused one left a second file
  // behind.
  EXPECT_EQ(entries(), std::vector<std::string>{"a.wav.data"});
}

TEST_F(DotDataTest, WriteRefusalLooksWithoutWriting) {
  std::filesystem::create_directories(path("ok"));
  // Mode 0555 leaves the folder readable and searchable and takes away only the right to create
  // entries in it, so the refusal can come from that alone.
  std::filesystem::create_directories(path("ro"));
  ::chmod(path("ro").c_str(), 0555);
  const bool root = ::geteuid() == 0;  // root may write into any folder not on a read-only mount
  struct Case {
    std::string audio;
    const char* want;  // nullptr: the write may go ahead
  };
  const Case cases[] = {
      {path("ok/a.wav"), nullptr},
      {path("gone/a.wav"), "cannot write its annotation file beside it: no such file or directory"},
      {path("ro/a.wav"),
       root ? nullptr : "cannot write its annotation file beside it: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio);
    const auto err = WriteRefusal(c.audio);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err->Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Message(), c.want);
      // A folder that cannot be written is a real failure; wrapping ErrAlreadyDone here would make
      // a run count the recording as finished.
      EXPECT_FALSE(err->Is(ErrAlreadyDone));
    }
  }
  ::chmod(path("ro").c_str(), 0755);
  EXPECT_EQ(entries(), (std::vector<std::string>{"ok", "ro"}));  // nothing was created
}

// Each case has its own audio name, so each Write finds no target and makes a new file. An empty
// call type and a duration of 0 drop their keys, while a certainty of 0 is written. The calls keep
// the order they came in, 30 before 5, unlike in a merge. Without calls a file holding only the
// metadata is still made.
TEST_F(DotDataTest, NewFileContents) {
  struct Case {
    std::string name;
    std::vector<calls::Call> calls;
    std::vector<Label> labels;
    int64_t rate;
    double duration;
    std::string want;
  } cases[] = {
      {"don't know without call type",
       {{0, 5, 1}},
       {{"Don't Know", "", 0}},
       44100,
       5,
       R"([{"Duration":5,"Operator":"Auto","Reviewer":"None"},)"
       R"([0,5,0,44100,[{"certainty":0,"filter":"kiwi-vorn-v4","species":"Don't Know"}]]])"},
      {"duration 0",
       {{2.5, 7.5, 1}},
       {{"Kiwi", "Duet", 55}},
       8000,
       0,
       R"([{"Operator":"Auto","Reviewer":"None"},)"
       R"([2.5,7.5,0,8000,[{"calltype":"Duet","certainty":55,"filter":"kiwi-vorn-v4","species":"Kiwi"}]]])"},
      {"calls in their order",
       {{30, 35, 1}, {5, 10, 2}},
       {{"Kiwi", "", 1}, {"Kiwi", "", 2}},
       16000,
       40,
       R"([{"Duration":40,"Operator":"Auto","Reviewer":"None"},)"
       R"([30,35,0,16000,[{"certainty":1,"filter":"kiwi-vorn-v4","species":"Kiwi"}]],)"
       R"([5,10,0,16000,[{"certainty":2,"filter":"kiwi-vorn-v4","species":"Kiwi"}]]])"},
      {"no calls", {}, {}, 16000, 1.5, R"([{"Duration":1.5,"Operator":"Auto","Reviewer":"None"}])"},
  };
  for (const Case& c : cases) {
    const std::string audio = path(c.name + ".wav");
    ASSERT_FALSE(Write(audio, c.calls, c.labels, c.rate, c.duration, kFilter).has_value())
        << c.name;
    EXPECT_EQ(contents(audio + ".data"), c.want) << c.name;
  }
}

// A label belongs to the call at the same index, so three calls with two labels cannot be paired.
// The refusal comes before anything is created.
TEST_F(DotDataTest, CallsAndLabelsOfDifferentCountsWriteNothing) {
  const std::vector<calls::Call> three = {{0, 5, 1}, {10, 15, 1}, {20, 25, 1}};
  const std::vector<Label> two = {{"Kiwi", "", 1}, {"Kiwi", "", 2}};
  auto err = Write(path("a.wav"), three, two, 16000, 30, kFilter);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "dotdata: 3 calls but 2 labels");
  EXPECT_TRUE(entries().empty());
}

// The new calls start at 30, 1 and 10 and the old segments at 20 and 3; the result runs 1, 3, 10,
// 20, 30. The old metadata stands: Duration stays 120 although 99 is passed, and the extra keys
// "site" and "comment" survive. The old labels are written anew, so a missing certainty becomes 0
// and the two labels at 3 change places.
TEST_F(DotDataTest, MergeKeepsTheFileAndPlacesNewSegmentsByStartTime) {
  const std::string audio = path("b.flac");
  put(audio + ".data", R"([{"Operator":"Jo","Duration":120,"site":"Okarito"},
    [20,25,100,900,[{"species":"Morepork","filter":"manual","comment":"x"}]],
    [3,8,0,4000,[{"species":"Kiwi","certainty":99},{"species":"Don't Know"}]]])");
  // The merge replaces the file instead of writing into it, so this mode is not carried over: the
  // check at the end expects 0644.
  ASSERT_EQ(::chmod((audio + ".data").c_str(), 0600), 0);
  const std::vector<calls::Call> calls = {{30, 35, 1}, {1, 6, 1}, {10, 15, 2}};
  const std::vector<Label> labels = {
      {"Kiwi", "Male", 80}, {"Kiwi", "Female", 60}, {"Kiwi", "", 40}};
  ASSERT_FALSE(Write(audio, calls, labels, 22050, 99, kFilter).has_value());
  EXPECT_EQ(
      contents(audio + ".data"),
      R"([{"Duration":120,"Operator":"Jo","site":"Okarito"},)"
      R"([1,6,0,22050,[{"calltype":"Female","certainty":60,"filter":"kiwi-vorn-v4","species":"Kiwi"}]],)"
      R"([3,8,0,4000,[{"certainty":0,"species":"Don't Know"},{"certainty":99,"species":"Kiwi"}]],)"
      R"([10,15,0,22050,[{"certainty":40,"filter":"kiwi-vorn-v4","species":"Kiwi"}]],)"
      R"([20,25,100,900,[{"certainty":0,"comment":"x","filter":"manual","species":"Morepork"}]],)"
      R"([30,35,0,22050,[{"calltype":"Male","certainty":80,"filter":"kiwi-vorn-v4","species":"Kiwi"}]]])");
  struct stat st;
  ASSERT_EQ(::stat((audio + ".data").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permission, set-id and sticky
  // bits, so a stray special bit would fail the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"b.flac.data"}));
}

// A file without segments has nothing a filter could match, so fresh is merged into it. The
// segment this adds, which has no labels at all, is what the second call is refused for.
TEST_F(DotDataTest, FilesWithoutSegmentsAreMergedEvenForTheEmptyFilter) {
  const std::string target = path("c.data");
  put(target, R"([{"Reviewer":"Al"}])");
  datafile::DataFile fresh;
  fresh.Segments.resize(1);
  fresh.Segments[0].StartTime = 4;
  ASSERT_FALSE(writeSafe(target, fresh, "").has_value());
  EXPECT_EQ(contents(target), R"([{"Reviewer":"Al"},[4,0,0,0,[]]])");

  // With segments, the empty filter matches every one of them.
  auto err = writeSafe(target, fresh, "");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), target + " already contains filter '' (refusing to clobber)");
}

// Another writer that takes no lock (a reviewer's editor) changes the
// annotation file after the write has read it: the write sees the change
// just before its rename, reads and merges again, and the other writer's
// edit is kept. How the edit is made: an atomic rename (a new file), a
// rewrite in place (same file, new size), one that keeps the size, and a
// file created where there was none.
TEST_F(DotDataTest, AnEditBetweenTheReadAndTheRenameIsMergedNotLost) {
  const std::string before = R"([{"Reviewer":"Ana"},[1,2,0,8000,[{"species":"Morepork"}]]])";
  const std::string edited = R"([{"Reviewer":"Ana"},[1,2,0,8000,[{"species":"Weka"}]]])";
  // The segment of fresh as it appears after a merge. It closes each expected document because its
  // start, 12.5, is later than the starts 1 and 3 used by the edits.
  const std::string ours =
      R"([12.5,17.5,0,16000,[{"calltype":"Male","certainty":70,"filter":"kiwi-vorn-v4","species":"Kiwi"}]])";
  const std::string editedAfter =
      R"([{"Reviewer":"Ana"},[1,2,0,8000,[{"certainty":0,"species":"Weka"}]],)" + ours + "]";
  struct Case {
    std::string name;
    bool existed;  // an annotation file before the write
    // Returns void because an ASSERT inside an edit returns from the lambda; it ends the edit, not
    // the test.
    std::function<void(const std::string& target)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"renamed over", true,
       [&](const std::string& t) {
         // The content is first written under another name and then renamed, so the target becomes
         // a different file. The rename also uses up the ".mine" name, which the listing at the
         // end would otherwise report.
         put(t + ".mine", edited);
         ASSERT_EQ(::rename((t + ".mine").c_str(), t.c_str()), 0);
       },
       editedAfter},
      {"rewritten in place, longer", true,
       [&](const std::string& t) {
         put(t, R"([{"Reviewer":"Ana"},[1,2,0,8000,[{"species":"Weka"}]],[3,4,0,8000,[]]])");
       },
       R"([{"Reviewer":"Ana"},[1,2,0,8000,[{"certainty":0,"species":"Weka"}]],[3,4,0,8000,[]],)" +
           ours + "]"},
      {"rewritten in place, same size", true, [&](const std::string& t) { put(t, edited); },
       editedAfter},
      {"created where there was none", false,
       [&](const std::string& t) { put(t, R"([{"Reviewer":"Ana"}])"); },
       R"([{"Reviewer":"Ana"},)" + ours + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string audio = path(c.name + ".wav");
    const std::string target = audio + ".data";
    if (c.existed) put(target, before);
    // Built by hand because writeSafe takes the finished document, where Write would make it from
    // calls and labels. By the time the second attempt reads the target there is a file in every
    // case, so this metadata is given up for what the file holds: the results name Ana as reviewer
    // and show no operator or duration.
    datafile::DataFile fresh;
    fresh.Meta.Operator = "Auto";
    fresh.Meta.Reviewer = "None";
    fresh.Meta.Duration = 61.5;
    datafile::Segment seg;
    seg.StartTime = 12.5;
    seg.EndTime = 17.5;
    seg.FreqHigh = 16000;
    datafile::Label label;
    label.Species = "Kiwi";
    label.CallType = "Male";
    label.Certainty = 70;
    label.Filter = std::string(kFilter);
    seg.Labels.push_back(label);
    fresh.Segments.push_back(seg);
    int checks = 0;
    // The hook runs once per attempt, after the read and before the target is compared with it.
    // Only the first run edits: checks goes from 0 to 1 with the edit, then from 1 to 2 without
    // one, and the second attempt finds the target as it read it.
    ASSERT_FALSE(writeSafe(target, fresh, kFilter, [&] {
      if (checks++ == 0) c.edit(target);
    }).has_value());
    EXPECT_EQ(checks, 2);  // the first rename was called off, the second went ahead
    EXPECT_EQ(contents(target), c.want);
  }
  // Only the annotation files are left: every called-off temporary is gone.
  for (const std::string& name : entries()) EXPECT_TRUE(name.ends_with(".wav.data")) << name;
}

// A target that changes before every rename is refused, untouched by
// this write, after a bounded number of tries.
TEST_F(DotDataTest, ATargetThatKeepsChangingIsRefused) {
  const std::string target = path("e.wav.data");
  put(target, R"([{"Reviewer":"Ana"}])");
  datafile::DataFile fresh;
  fresh.Segments.resize(1);
  int n = 0;
  // Counting from 1000 keeps the number at four digits through all 20 attempts (1000 to 1019), so
  // from the second edit on the file keeps both its identity and its size. The change must then be
  // noticed by the file's times.
  auto err = writeSafe(target, fresh, kFilter, [&] {
    put(target, Format(R"([{"Reviewer":"Ana","n":%d}])", 1000 + n++));
  });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), Format("%s changed each time it was read, %d times (refusing to "
                                   "clobber)",
                                   target, kChangedAttempts));
  // Each attempt runs the hook once, so n counts the attempts. It was raised after the last edit
  // was formatted: with n at 20 the file holds 1019, hence the n - 1 in the next check.
  EXPECT_EQ(n, kChangedAttempts);
  EXPECT_EQ(contents(target), Format(R"([{"Reviewer":"Ana","n":%d}])", 1000 + n - 1));
  EXPECT_EQ(entries(), std::vector<std::string>{"e.wav.data"});
}

// An empty list of calls still goes through the merge and rewrites the file in the writer's own
// form: the blanks go, 6.0 becomes 6 and 8e3 becomes 8000. The duration of 10 is not added to the
// existing metadata, and no label of kFilter appears, so the file does not count as finished.
TEST_F(DotDataTest, WriteWithNoCallsRewritesAnExistingFileWithItsOwnSegments) {
  const std::string audio = path("d.wav");
  put(audio + ".data", "[ {\"Operator\": \"Auto\"},\n [5, 6.0, 0, 8e3, [ ]] ]\n");
  ASSERT_FALSE(Write(audio, {}, {}, 16000, 10, kFilter).has_value());
  EXPECT_EQ(contents(audio + ".data"), R"([{"Operator":"Auto"},[5,6,0,8000,[]]])");
}

TEST_F(DotDataTest, RefusalsLeaveTheTargetUntouched) {
  const std::string t = path("e.wav.data");
  const std::string parse = "cannot parse existing " + t + ": ";
  const std::string end = " (refusing to clobber)";
  // Each pair is a document and the whole refusal it must bring. In the messages the first segment
  // is number 1 but the first label is number 0. The number 1e999 is well-formed JSON that no
  // 64-bit float can hold, so the metadata could not be kept. In the last document the filter sits
  // in the second label of the second segment, which a search of first labels alone would miss.
  const std::pair<std::string, std::string> cases[] = {
      {"[{},[1,2,3,4,[],6]]",
       parse + "invalid segment 1 in " + t + ": segment has 6 elements, want exactly 5" + end},
      {R"([{},[1,2,3,4,[{"species":"Kiwi","certainty":"high"}]]])",
       parse + "invalid segment 1 in " + t +
           ": label 0: field \"certainty\": expected number, got string" + end},
      {"[[\"not\",\"metadata\"],[1,2,3,4,[]]]", parse + "metadata is not an object" + end},
      {"[7]", parse + "metadata is not an object" + end},
      {R"([{"Operator":"Jo","gain":1e999}])",
       parse + "metadata: number 1e999 is out of range of a 64-bit float" + end},
      {"[]", parse + "empty .data file" + end},
      {"", parse +
               "parse JSON: parse error at line 1, column 1: syntax error while parsing value "
               "- unexpected end of input; expected '[', '{', or a literal" +
               end},
      {R"([{},[1,2,3,4,[{"filter":"other"}]],[9,9,9,9,[{"filter":"manual"},{"filter":"kiwi-vorn-v4"}]]])",
       t + " already contains filter 'kiwi-vorn-v4'" + end},
  };
  for (const auto& [doc, want] : cases) {
    SCOPED_TRACE(doc);
    put(t, doc);
    // FilterRefusal tells the same answer beforehand, without writing
    // either, for the file that already holds the filter; the other
    // refusals are left to the write, since they depend on there being calls.
    auto ahead = FilterRefusal(path("e.wav"), kFilter);
    auto err = Write(path("e.wav"), kOneCall, kOneLabel, 16000, 61.5, kFilter);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), want);
    // Only the file this filter finished tells a run the recording is
    // already done; every other refusal is a failure.
    const bool done = want.find("already contains filter") != want.npos;
    EXPECT_EQ(err->Is(ErrAlreadyDone), done);
    if (done) {
      ASSERT_TRUE(ahead.has_value());
      EXPECT_EQ(ahead->Message(), want);
      EXPECT_TRUE(ahead->Is(ErrAlreadyDone));
    } else {
      EXPECT_FALSE(ahead.has_value()) << ahead->Message();
    }
    // Compared with the raw document, so a refusal that merely tidied the file's spacing or number
    // forms would fail too.
    EXPECT_EQ(contents(t), doc);
    EXPECT_EQ(entries(), std::vector<std::string>{"e.wav.data"});
  }
}

// The status of a directory can be read, so the write goes on to the merge and fails at the read;
// that is why the message says "cannot parse" and not "cannot inspect". The folder inside shows
// that the directory's contents were left alone.
TEST_F(DotDataTest, ADirectoryNamedLikeTheTargetIsRefused) {
  const std::string t = path("f.wav.data");
  std::filesystem::create_directories(t + "/sub");
  auto err = Write(path("f.wav"), kOneCall, kOneLabel, 16000, 61.5, kFilter);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "cannot parse existing " + t + ": read " + t +
                                ": is a directory (refusing to clobber)");
  EXPECT_TRUE(std::filesystem::is_directory(t + "/sub"));
  EXPECT_EQ(entries(), std::vector<std::string>{"f.wav.data"});
}

TEST_F(DotDataTest, LongNamesAreAnnotatedAndNamesThatCannotExistAreSaidToBeSo) {
  // On a file system whose names hold at most 255 bytes: the annotation file
  // of every audio name up to 250 bytes can be written, and its temporary
  // name is shortened when the usual one would not fit; a longer audio name
  // has an annotation name that cannot exist.
  ASSERT_EQ(::pathconf(tree_.root().c_str(), _PC_NAME_MAX), 255);
  // n is the length of the audio name in bytes with its ".wav". Odd lengths end the stem in a
  // two-byte character: n - 6 letters, 2 bytes and the 4 of ".wav" give n again.
  for (size_t n = 230; n <= 255; ++n) {
    SCOPED_TRACE(n);
    // Two-byte characters too, so that a shortened name must not split one.
    const std::string stem =
        n % 2 == 0 ? std::string(n - 4, 'a') : std::string(n - 6, 'b') + "\xc3\xa9";
    const std::string audio = path(stem + ".wav");
    // The 1 taken off is the slash between the root and the name.
    ASSERT_EQ(audio.size() - tree_.root().size() - 1, n);
    std::error_code ignored;
    for (int attempt = 0; attempt < 4; ++attempt) {  // random temporary names
      // The file left by the attempt before already holds kFilter and would have this Write
      // refused.
      std::filesystem::remove(audio + ".data", ignored);
      auto err = Write(audio, kOneCall, kOneLabel, 16000, 61.5, kFilter);
      // ".data" adds 5 bytes: 250 + 5 = 255 just fits the limit, 251 + 5 = 256 does not.
      if (n <= 250) {
        ASSERT_FALSE(err.has_value()) << err->Message();
        EXPECT_EQ(contents(audio + ".data"), kFirstRun);
        EXPECT_EQ(entries(),
                  std::vector<std::string>{audio.substr(tree_.root().size() + 1) + ".data"});
      } else {
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->Message(),
                  "annotation file name " + Quote(audio + ".data") + " is too long");
        EXPECT_TRUE(entries().empty());
      }
    }
    std::filesystem::remove(audio + ".data", ignored);
  }
}

// Both lookups fail for a reason other than a missing file. Taking such a failure for an absent
// target would let the write put a new file over something it could not look at.
TEST_F(DotDataTest, AStatusThatCannotBeReadIsRefused) {
  // A symbolic link that points at itself, and a path through a file.
  const std::string loop = path("g.wav.data");
  // A relative link is resolved from the folder it lies in, where this name is the link itself, so
  // following it never ends and the system gives up with an error.
  ASSERT_EQ(::symlink("g.wav.data", loop.c_str()), 0);
  put(path("h.txt"), "not a directory");
  const std::pair<std::string, std::string> cases[] = {
      {path("g.wav"), "stat " + loop + ": too many levels of symbolic links"},
      {path("h.txt/i.wav"), "stat " + path("h.txt/i.wav.data") + ": not a directory"},
  };
  for (const auto& [audio, why] : cases) {
    auto err = Write(audio, kOneCall, kOneLabel, 16000, 61.5, kFilter);
    ASSERT_TRUE(err.has_value());
    EXPECT_FALSE(FilterRefusal(audio, kFilter).has_value());  // left to the write
    EXPECT_EQ(err->Message(),
              "cannot inspect existing " + audio + ".data: " + why + " (refusing to clobber)");
  }
  // is_symlink looks at the link without following it, so it can answer even for this loop.
  EXPECT_TRUE(std::filesystem::is_symlink(loop));
  EXPECT_EQ(contents(path("h.txt")), "not a directory");
  EXPECT_EQ(entries(), (std::vector<std::string>{"g.wav.data", "h.txt"}));
}

}  // namespace
}  // namespace vorn::dotdata
