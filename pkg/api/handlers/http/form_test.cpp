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

struct Upload {
  web::Request request{"POST", "/upload"};
  Upload(std::string contentType, std::string body) {
    request.headers.Set("Content-Type", std::move(contentType));
    request.SetBodySource(std::make_unique<StringSource>(std::move(body)));
  }
};

std::string Big() {
  std::string image;
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) image += static_cast<char>((i * 131) >> 3);
  return image;
}

TEST(MultipartForm, KeepsFieldsInMemoryAndFilesOnDiskForConcurrentReaders) {
  auto dir = std::filesystem::temp_directory_path() / ("kova-form-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("TMPDIR", dir.c_str(), 1);
  const std::string image = Big();
  transport::http::Form body("xyz");
  body.AddField("checksum", "abc");
  body.AddFile("file", "fw.bin", transport::http::StringReader(image));
  Upload up(body.ContentType(), transport::http::ReadAll(*body.Finish()).value());

  auto form = ParseMultipartForm(up.request, 1024);
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(form) << errors::Text(form.err());
  EXPECT_EQ(form->values.at("checksum"), std::vector<std::string>{"abc"});
  auto file = form->File("file");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->FileName(), "fw.bin");
  EXPECT_EQ((*file)->Size(), static_cast<std::int64_t>(image.size()));
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the temporary file has no name on disk";

  std::string read[2];
  std::thread readers[2];
  for (int i = 0; i < 2; ++i) {
    readers[i] = std::thread([&, i] { read[i] = transport::http::ReadAll(*(*file)->Open().value()).value(); });
  }
  for (auto& t : readers) t.join();
  EXPECT_TRUE(read[0] == image && read[1] == image) << "each reader starts at the beginning";
  EXPECT_FALSE(form->File("other"));
  std::filesystem::remove_all(dir);
}

// Gives the body in two halves and holds the second back until `release` says so, or a while.
class HalvesSource final : public web::BodySource {
 public:
  HalvesSource(std::string body, std::function<bool()> release)
      : body_(std::move(body)), release_(std::move(release)) {}
  errors::Result<std::size_t> Read(char* data, std::size_t size) override {
    const auto half = body_.size() / 2;
    if (pos_ == half) {
      for (int i = 0; i < 500 && !release_(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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

TEST(MultipartForm, ReadersFollowAFileWhileItArrivesAndLearnHowTheFormEnded) {
  const std::string image = Big();
  transport::http::Form made("xyz");
  made.AddFile("file", "fw.bin", transport::http::StringReader(image));
  const std::string body = transport::http::ReadAll(*made.Finish()).value();

  struct Case {
    const char* name;
    std::string body;
    bool whole;
  };
  for (const auto& c :
       std::vector<Case>{{"whole", body, true}, {"cut short", body.substr(0, body.size() - 10), false}}) {
    std::atomic<std::size_t> got{0};
    web::Request r{"POST", "/upload"};
    r.headers.Set("Content-Type", made.ContentType());
    r.SetBodySource(std::make_unique<HalvesSource>(c.body, [&] { return got.load() >= image.size() / 4; }));
    std::string read;
    errors::error failure;
    std::optional<std::int64_t> sizeWhileArriving;
    std::thread reader;
    auto form = ParseMultipartForm(r, 1024, "file", [&](const FormFilePtr& file) {
      sizeWhileArriving = file->FinalSize();
      reader = std::thread([&, file] {
        auto in = file->Open().value();
        char buf[4096];
        for (;;) {
          auto n = in->Read(buf, sizeof buf);
          if (!n) {
            failure = n.err();
            return;
          }
          if (*n == 0) return;
          read.append(buf, *n);
          got = read.size();
        }
      });
    });
    ASSERT_TRUE(reader.joinable()) << c.name;
    reader.join();
    EXPECT_EQ(sizeWhileArriving, std::nullopt) << c.name;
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

TEST(MultipartForm, RefusesWhatIsNotAReadableForm) {
  const std::string ok = "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n0123456789\r\n--B--\r\n";
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::uint64_t memory;
  };
  const auto parts = [](std::size_t n) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i) body += "--B\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n\r\n";
    return body + "--B--\r\n";
  };
  const std::string many = parts(kMaxFormParts + 1);
  for (const auto& c :
       std::vector<Case>{{"json", "application/json", "{}", 100},
                         {"more parts than a form may have", "multipart/form-data; boundary=B", many, 1 << 20},
                         {"no boundary", "multipart/form-data", ok, 100},
                         {"cut short", "multipart/form-data; boundary=B", ok.substr(0, 40), 100},
                         {"fields over the memory budget", "multipart/form-data; boundary=B", ok, 9}}) {
    Upload up(c.type, c.body);
    EXPECT_FALSE(ParseMultipartForm(up.request, c.memory)) << c.name;
  }
  Upload up("multipart/form-data; boundary=B", ok);
  EXPECT_TRUE(ParseMultipartForm(up.request, 10)) << "a budget of exactly the fields' size";
  Upload most("multipart/form-data; boundary=B", parts(kMaxFormParts));
  EXPECT_TRUE(ParseMultipartForm(most.request, 10)) << "as many parts as a form may have";
}

}  // namespace
}  // namespace kova::api::handlers::http
