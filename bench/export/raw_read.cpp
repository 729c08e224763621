// Reads every document of a collection with a plain libmongoc cursor and prints how long it took:
// the anchor of the export benchmark.
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdio>
#include <string>

// Walks a whole collection with an empty filter, adds up the documents and their BSON bytes, and
// prints count, seconds and bytes on one line. It exits with 2 for a wrong argument count and 1
// for a bad URI or a failed read.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <uri> <database> <collection>\n", argv[0]);
    return 2;
  }
  mongoc_init();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(argv[1], &error);
  if (!uri) {
    std::fprintf(stderr, "uri: %s\n", error.message);
    return 1;
  }
  mongoc_client_t* client = mongoc_client_new_from_uri(uri);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, argv[2], argv[3]);
  bson_t filter = BSON_INITIALIZER;
  auto start = std::chrono::steady_clock::now();
  // This only prepares the query. The first mongoc_cursor_next sends it, so connecting is part of
  // the measured time.
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, nullptr, nullptr);
  const bson_t* doc = nullptr;
  long long n = 0;
  std::size_t bytes = 0;
  while (mongoc_cursor_next(cursor, &doc)) {
    ++n;
    bytes += doc->len;
  }
  // The loop ends the same way on the last document and on an error; only this call tells them
  // apart.
  bool failed = mongoc_cursor_error(cursor, &error);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  mongoc_uri_destroy(uri);
  mongoc_cleanup();
  if (failed) {
    std::fprintf(stderr, "cursor: %s\n", error.message);
    return 1;
  }
  std::printf("%lld %.6f %zu\n", n, secs, bytes);
  return 0;
}
