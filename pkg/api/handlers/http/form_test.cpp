/*
 * Exercises the form reader against bodies built in memory, with real temporary files and real
 * threads. The tests cover concurrent reading of a finished file, reading one that is still
 * arriving, bodies that must be refused, which of many files is kept, and the shared disk budget.
 * Several of them look at effects outside the returned form: names left in the temporary
 * directory, descriptors held by the process, space still in use, and whether the body source was
 * touched.
 */
#include "pkg/api/handlers/http/form.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "pkg/api/server/http/testing.h"
#include "pkg/transport/http/multipart.h"

namespace kova::api::handlers::http {
namespace {

using server::http::StringSource;

// A request ready to be parsed, whose body source owns the body text.
struct Upload {
  web::Request request{"POST", "/upload"};
  // With `declared`, the body comes with its Content-Length, else chunked.
  Upload(std::string contentType, std::string body, bool declared = false) {
    request.headers.Set("Content-Type", std::move(contentType));
    // The size is taken before the body is moved into its source on the next line.
    if (declared) request.headers.Set("Content-Length", std::to_string(body.size()));
    request.SetBodySource(std::make_unique<StringSource>(std::move(body)));
  }
};

// The temporary upload files this process holds open.
std::size_t OpenUploadFiles() {
  std::size_t n = 0;
  // Linux lists open descriptors as links here. An unlinked file still shows its former path in
  // the link, which is how files without a name on disk can be counted. Links that cannot be read
  // are skipped.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.string().find("kova-upload") != std::string::npos) ++n;
  }
  return n;
}

// 3145745 bytes: twelve pieces of 256 KiB and 17 bytes more, so the reader needs many rounds and a
// short last one. The bytes follow from their index, beginning 0, 16, 32, 49.
std::string Big() {
  std::string image;
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) image += static_cast<char>((i * 131) >> 3);
  return image;
}

TEST(MultipartForm, KeepsFieldsInMemoryAndFilesOnDiskForConcurrentReaders) {
  // A directory for this process alone, so the emptiness check below is not upset by other
  // programs. It has to exist before TMPDIR points to it, since temp_directory_path reports an
  // error for a missing one.
  auto dir = std::filesystem::temp_directory_path() / ("kova-form-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("TMPDIR", dir.c_str(), 1);
  const std::string image = Big();
  transport::http::Form body("xyz");
  body.AddField("checksum", "abc");
  body.AddFile("file", "fw.bin", transport::http::StringReader(image));
  Upload up(body.ContentType(), transport::http::ReadAll(*body.Finish()).value());

  auto form = ParseMultipartForm(up.request, {.maxMemory = 1024});
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(form) << errors::Text(form.err());
  EXPECT_EQ(form->values.at("checksum"), std::vector<std::string>{"abc"});
  auto file = form->File("file");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->FileName(), "fw.bin");
  EXPECT_EQ((*file)->Size(), static_cast<std::int64_t>(image.size()));
  // Checked while the form still holds the file, so an empty directory means the name was removed
  // and not merely that the file has been let go.
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the temporary file has no name on disk";

  std::string read[2];
  std::thread readers[2];
  for (int i = 0; i < 2; ++i) {
    // Each thread opens its own reader on the one file and writes to its own string, so the
    // threads share nothing that they change.
    readers[i] = std::thread([&, i] { read[i] = transport::http::ReadAll(*(*file)->Open().value()).value(); });
  }
  // The strings may be compared only after both threads have ended.
  for (auto& t : readers) t.join();
  EXPECT_TRUE(read[0] == image && read[1] == image) << "each reader starts at the beginning";
  EXPECT_FALSE(form->File("other"));
  std::filesystem::remove_all(dir);
}

// Gives the body in two halves and holds the second back until `release` says so, or a while.
class HalvesSource final : public web::BodySource {
 public:
  // Runs inside the parsing thread, so holding the second half back also holds the parser in the
  // middle of the file.
  HalvesSource(std::string body, std::function<bool()> release)
      : body_(std::move(body)), release_(std::move(release)) {}
  errors::Result<std::size_t> Read(char* data, std::size_t size) override {
    const auto half = body_.size() / 2;
    if (pos_ == half) {
      // At most 500 waits of 10 ms, about five seconds. If the release never comes the body goes
      // on, and the test can end instead of hanging.
      for (int i = 0; i < 500 && !release_(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A read before the middle stops exactly there, so the equality test above cannot be jumped
    // over. For a body of 100 bytes and a buffer of 60 the reads give 50, 50 and then 0.
    auto n = std::min(size, (pos_ < half ? half : body_.size()) - pos_);
    std::copy_n(body_.data() + pos_, n, data);
    pos_ += n;
    return n;
  }

 private:
  std::string body_;
  std::function<bool()> release_;
  std::size_t pos_ = 0;
};

// Each case parses on the test's thread while a second thread, started from the early callback,
// reads the same file. What that thread ends with must agree with how the form ended.
TEST(MultipartForm, ReadersFollowAFileWhileItArrivesAndLearnHowTheFormEnded) {
  const std::string image = Big();
  transport::http::Form made("xyz");
  made.AddFile("file", "fw.bin", transport::http::StringReader(image));
  const std::string body = transport::http::ReadAll(*made.Finish()).value();

  struct Case {
    const char* name;
    std::string body;
    bool declared;  // with its Content-Length
    bool whole;
  };
  const auto size = static_cast<std::int64_t>(image.size());
  // Dropping the last 10 bytes damages the closing boundary after the image data, so only the end
  // of the form can tell that the upload was cut.
  for (const auto& c : std::vector<Case>{{"whole", body, false, true},
                                         {"whole, of a declared length", body, true, true},
                                         {"cut short", body.substr(0, body.size() - 10), false, false}}) {
    // Written by the reader's thread and read by the body source on the parsing thread, hence
    // atomic.
    std::atomic<std::size_t> got{0};
    web::Request r{"POST", "/upload"};
    r.headers.Set("Content-Type", made.ContentType());
    if (c.declared) r.headers.Set("Content-Length", std::to_string(c.body.size()));
    // The second half is released once the reader has 786436 bytes, a quarter of the image. The
    // first half of the body holds more than that, so the reader can get there without waiting for
    // the second.
    r.SetBodySource(std::make_unique<HalvesSource>(c.body, [&] { return got.load() >= image.size() / 4; }));
    std::string read;
    errors::error failure;
    std::optional<std::int64_t> sizeWhileArriving;
    std::optional<std::int64_t> expectedWhileArriving;
    std::thread reader;
    // The callback runs before the first byte is written. The thread copies the file pointer,
    // which keeps the file alive, but refers to the test's locals, so it must be joined before
    // they go out of scope.
    auto form = ParseMultipartForm(r, {.maxMemory = 1024, .early = [&](const FormFilePtr& file) {
                                         sizeWhileArriving = file->FinalSize();
                                         expectedWhileArriving = file->ExpectedSize();
                                         reader = std::thread([&, file] {
                                           auto in = file->Open().value();
                                           char buf[4096];
                                           for (;;) {
                                             auto n = in->Read(buf, sizeof buf);
                                             if (!n) {
                                               failure = n.err();
                                               return;
                                             }
                                             // Zero means a whole file. The buffer of 4096 bytes
                                             // makes the reader come back many times, so it
                                             // catches up with the writer and has to wait.
                                             if (*n == 0) return;
                                             read.append(buf, *n);
                                             got = read.size();
                                           }
                                         });
                                       }});
    // An unstarted thread would mean the early callback was never called, and joining it would
    // throw.
    ASSERT_TRUE(reader.joinable()) << c.name;
    reader.join();
    EXPECT_EQ(sizeWhileArriving, std::nullopt) << c.name;
    // The file is the form's last part, so the estimate from the declared length matches the image
    // size exactly. Without a length there is nothing to estimate from.
    EXPECT_EQ(expectedWhileArriving, c.declared ? std::optional(size) : std::nullopt)
        << c.name << ": a declared length tells the file's size before it is whole";
    EXPECT_GE(got.load(), image.size() / 4) << c.name << ": the reader went on before the body was whole";
    EXPECT_EQ(static_cast<bool>(form), c.whole) << c.name;
    if (c.whole) {
      EXPECT_EQ(failure, nullptr) << errors::Text(failure);
      EXPECT_TRUE(read == image) << "read " << read.size() << " bytes";
      EXPECT_EQ(form->File("file").value()->FinalSize(), static_cast<std::int64_t>(image.size()));
    } else {
      EXPECT_NE(failure, nullptr) << c.name << ": a reader never sees a cut file end as if whole";
    }
  }
}

// Each refused body breaks one rule. The two accepted ones at the end sit exactly on the limits,
// so an off-by-one in either check would show.
TEST(MultipartForm, RefusesWhatIsNotAReadableForm) {
  // The single field holds 10 bytes, which makes a memory budget of 9 too small and one of 10 just
  // enough.
  const std::string ok = "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n0123456789\r\n--B--\r\n";
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::uint64_t memory;
  };
  // The parts carry empty values, so they use none of the memory budget and only their number can
  // cause the refusal.
  const auto parts = [](std::size_t n) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i) body += "--B\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n\r\n";
    return body + "--B--\r\n";
  };
  const std::string many = parts(kMaxFormParts + 1);
  // The first 40 bytes of the good body end inside the word "name" of the part's header, before
  // any field data.
  for (const auto& c :
       std::vector<Case>{{"json", "application/json", "{}", 100},
                         {"more parts than a form may have", "multipart/form-data; boundary=B", many, 1 << 20},
                         {"no boundary", "multipart/form-data", ok, 100},
                         {"cut short", "multipart/form-data; boundary=B", ok.substr(0, 40), 100},
                         {"fields over the memory budget", "multipart/form-data; boundary=B", ok, 9}}) {
    Upload up(c.type, c.body);
    EXPECT_FALSE(ParseMultipartForm(up.request, {.maxMemory = c.memory})) << c.name;
  }
  Upload up("multipart/form-data; boundary=B", ok);
  EXPECT_TRUE(ParseMultipartForm(up.request, {.maxMemory = 10})) << "a budget of exactly the fields' size";
  Upload most("multipart/form-data; boundary=B", parts(kMaxFormParts));
  EXPECT_TRUE(ParseMultipartForm(most.request, {.maxMemory = 10})) << "as many parts as a form may have";
}

// A form of many file parts holds one temporary file: that of its file field, whose first file
// alone is kept.
TEST(MultipartForm, OnlyTheFirstFileOfTheFileFieldGoesToDisk) {
  // 498 parts in all, well under the limit of 1000. The wanted file comes after 495 others, so
  // skipped files must not use up its place.
  transport::http::Form made("xyz");
  for (int i = 0; i < 495; ++i)
    made.AddFile("other" + std::to_string(i % 3), "x.bin", transport::http::StringReader("x"));
  made.AddFile("file", "fw.bin", transport::http::StringReader("firmware"));
  made.AddFile("file", "second.bin", transport::http::StringReader("second"));
  made.AddField("note", "kept");
  Upload up(made.ContentType(), transport::http::ReadAll(*made.Finish()).value());
  // Counted before parsing and compared as a difference, so upload files that are already open do
  // not matter.
  const auto before = OpenUploadFiles();
  auto form = ParseMultipartForm(up.request, {.maxMemory = 1024});
  ASSERT_TRUE(form) << errors::Text(form.err());
  EXPECT_EQ(OpenUploadFiles() - before, 1u);
  // Files of other fields are not even listed as empty entries; their bytes are read past.
  ASSERT_EQ(form->files.size(), 1u);
  ASSERT_EQ(form->files.at("file").size(), 1u);
  auto file = form->File("file").value();
  EXPECT_EQ(file->FileName(), "fw.bin");
  EXPECT_EQ(transport::http::ReadAll(*file->Open().value()).value(), "firmware");
  // The text field follows the ignored second file, which shows that skipping a part does not
  // disturb the next one.
  EXPECT_EQ(form->values.at("note"), std::vector<std::string>{"kept"});
}

// The files of the forms being read share one space: a body whose declared length does not fit
// is refused before it is read, one without a declared length when its file would pass it, and
// the space comes back when the file is let go.
TEST(MultipartForm, FilesShareABoundedSpace) {
  // The body is a little longer than the file because of the boundaries and headers around it.
  const auto form = [](std::size_t size) {
    transport::http::Form made("xyz");
    made.AddFile("file", "fw.bin", transport::http::StringReader(std::string(size, 'f')));
    return std::pair{made.ContentType(), transport::http::ReadAll(*made.Finish()).value()};
  };
  struct Case {
    const char* name;
    std::size_t file;
    bool declared;
    std::uint64_t taken;  // by another upload
    bool fits;
  };
  const std::uint64_t limit = 100000;
  // A declared body is charged for its whole length, one without a length only for its file bytes.
  // With 60000 taken, 40000 of the 100000 are left, so a file of 50000 is refused either way.
  for (const auto& c : std::vector<Case>{{"declared and fitting", 50000, true, 0, true},
                                         {"not declared and fitting", 90000, false, 0, true},
                                         {"declared over the space", 150000, true, 0, false},
                                         {"not declared over the space", 150000, false, 0, false},
                                         {"declared over what another upload left", 50000, true, 60000, false},
                                         {"not declared over what another upload left", 50000, false, 60000, false}}) {
    SCOPED_TRACE(c.name);
    auto space = std::make_shared<UploadSpace>(limit);
    ASSERT_TRUE(space->Take(c.taken));
    auto [type, body] = form(c.file);
    web::Request r{"POST", "/upload"};
    r.headers.Set("Content-Type", type);
    if (c.declared) r.headers.Set("Content-Length", std::to_string(body.size()));
    auto source = std::make_unique<StringSource>(body);
    // A plain pointer to the source, which the request owns from the next line on; it is used only
    // while the request lives.
    auto* read = source.get();
    r.SetBodySource(std::move(source));
    {
      // Holds on to the file even when the form fails, so its size can be looked at afterwards.
      // The inner block ends this hold and the form before the space is checked again.
      FormFilePtr seen;
      auto parsed = ParseMultipartForm(r, {.space = space, .early = [&](const FormFilePtr& f) { seen = f; }});
      EXPECT_EQ(static_cast<bool>(parsed), c.fits);
      EXPECT_LE(space->InUse(), limit);
      if (c.fits) {
        EXPECT_EQ(parsed->File("file").value()->Size(), static_cast<std::int64_t>(c.file));
        // At least, not equal: a declared length also holds the bytes around the file.
        EXPECT_GE(space->InUse(), c.taken + c.file);
      } else {
        EXPECT_TRUE(IsFormTooLarge(parsed.err())) << errors::Text(parsed.err());
        // Empty when the declared length was refused, because the file then never began.
        if (seen) {
          EXPECT_LE(static_cast<std::uint64_t>(seen->Size()) + c.taken, limit) << "nothing past it is written";
        }
        char probe;
        if (c.declared) {
          // The whole body is smaller than one 256 KiB piece, so a first read could have emptied
          // the source. Getting a byte here shows that none took place.
          EXPECT_EQ(read->Read(&probe, 1).value(), 1u) << "refused before the body was read";
        }
      }
    }
    // What the other upload took must remain, so giving back too much would fail as well as giving
    // back too little.
    EXPECT_EQ(space->InUse(), c.taken) << "the space comes back with the file";
  }
}

}  // namespace
}  // namespace kova::api::handlers::http
