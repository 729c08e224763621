// Times turning a 4000x3000 JPEG and PNG into the stored avatar sizes (240x320 and, cut from it,
// 100x100), beside Debian's vipsthumbnail making the same sizes from the same files. Both sides run
// as whole processes, alternating, and the medians are printed.
//   images_bench [rounds]             the comparison
//   images_bench --avatar FILE        one avatar, as the processor makes it (used by the comparison)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <vips/vips.h>

#include "pkg/image-engine/image.h"
#include "pkg/logger/logger.h"

// The program plays two parts. Called with --avatar it makes one set of avatar sizes and exits;
// otherwise it creates a JPEG and a PNG test picture and starts itself and vipsthumbnail in turn.
// Both sides therefore pay for process start, reading the file and decoding it. Run returns the
// wall time of one child, or -1 if it failed.
extern char** environ;

namespace {

using kova::image_engine::Crop;
using kova::image_engine::Format;
using kova::image_engine::Resize;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each step works on the encoded result of the one before: 4000x3000 becomes 240x320, that is
// cropped to 240x240, and the crop is reduced to 100x100. The large upload is passed to the engine
// only once.
int Avatar(const std::string& path) {
  auto p = kova::image_engine::New(kova::image_engine::normalizer::New(), kova::logger::Default());
  std::string upload = ReadFile(path);
  auto original = p->Apply(upload, 240, 320, Resize, Format::JPEG);
  if (!original) return 1;
  auto top = p->Apply(*original, 240, 240, Crop, Format::JPEG);
  if (!top) return 1;
  auto small = p->Apply(*top, 100, 100, Resize, Format::JPEG);
  if (!small) return 1;
  std::printf("%zu %zu\n", original->size(), small->size());
  return 0;
}

// A photograph-like test picture: a gradient with noise, so the codecs have real work.
bool MakePicture(const std::string& path) {
  VipsImage *noise = nullptr, *xyz = nullptr, *sum = nullptr, *out = nullptr;
  if (vips_gaussnoise(&noise, 4000, 3000, "sigma", 40.0, "mean", 128.0, nullptr) != 0) return false;
  if (vips_xyz(&xyz, 4000, 3000, nullptr) != 0) return false;
  VipsImage* bands[3] = {nullptr, nullptr, nullptr};
  vips_extract_band(xyz, &bands[0], 0, nullptr);
  vips_extract_band(xyz, &bands[1], 1, nullptr);
  // The x and y coordinates form the first two bands and the noise the third.
  bands[2] = noise;
  if (vips_bandjoin(bands, &sum, 3, nullptr) != 0) return false;
  if (vips_cast_uchar(sum, &out, nullptr) != 0) return false;
  vips_image_set_int(out, "interpretation", VIPS_INTERPRETATION_sRGB);
  int rc = vips_image_write_to_file(out, path.c_str(), nullptr);
  // bands[2] is the same object as noise, so it is left out here; listing it would release it
  // twice.
  for (VipsImage* i : {noise, xyz, sum, out, bands[0], bands[1]}) g_object_unref(i);
  return rc == 0;
}

double Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which stay alive until the child has ended. The
  // list must finish with a null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // Sends the child's standard output to /dev/null; its error output stays visible.
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // Searches PATH for a plain name such as vipsthumbnail, while a name with a slash is used as it
  // stands.
  if (posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&quiet);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Needs at least one value, which main ensures by raising rounds to 1 or more.
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  if (argc == 3 && std::string(argv[1]) == "--avatar") return Avatar(argv[2]);
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char dir[] = "/tmp/kova-images-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string self = argv[0];
  std::printf("avatar sizes (240x320, then 100x100 cut from it) from 4000x3000 pictures, %d rounds, medians\n", rounds);
  for (const char* ext : {"jpg", "png"}) {
    std::string in = std::string(dir) + "/photo." + ext, mid = std::string(dir) + "/mid.jpg";
    if (!MakePicture(in)) return 1;
    std::vector<double> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
      ours.push_back(Run({self, "--avatar", in}));
      // The "!" forces exactly 240x320 whatever the shape of the source. The next command reads
      // the file written here, so the two must run in this order.
      double a = Run({"vipsthumbnail", in, "-s", "240x320!", "-o", mid + "[Q=70,strip]"});
      double b = Run(
          {"vipsthumbnail", mid, "-s", "100x100", "-m", "centre", "-o", std::string(dir) + "/small.jpg[Q=70,strip]"});
      // A failure in either step marks the whole sample as failed, so that -1 is not added to a
      // real time.
      theirs.push_back(a < 0 || b < 0 ? -1 : a + b);
    }
    double o = Median(ours), t = Median(theirs);
    std::printf("%s: kova %.1f ms   vipsthumbnail %.1f ms   ratio %.2f (target <= 1.5)\n", ext, o, t, o / t);
    std::remove(in.c_str());
    std::remove(mid.c_str());
  }
  // rmdir removes only an empty directory, so the last small picture has to go first.
  std::remove((std::string(dir) + "/small.jpg").c_str());
  rmdir(dir);
  return 0;
}
