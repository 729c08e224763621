/*
 * Maps a change event onto structs, with StreamDoc as the envelope around the resume token,
 * namespace, document key and update details. OperationType tells which of the other parts matter,
 * and every key is marked no_json because events are read from BSON.
 */
#pragma once
// Change events of production collections, as the mirror reads them.
#include <string>
#include <string_view>
#include <vector>

#include "pkg/models/common.h"

namespace kova::models {

using OpType = std::string;
// These must match the operation names in the events letter for letter.
inline constexpr std::string_view OpInsert = "insert";
inline constexpr std::string_view OpUpdate = "update";
inline constexpr std::string_view OpDelete = "delete";

struct StreamData {
  std::string ID;  // the resume token
  static constexpr auto fields = rec::Fields(rec::F<&StreamData::ID>("_data").no_json());
};
struct NameSpace {
  std::string DB;
  std::string Collection;
  static constexpr auto fields =
      rec::Fields(rec::F<&NameSpace::DB>("db").no_json(), rec::F<&NameSpace::Collection>("coll").no_json());
};
struct Document {
  std::string ID;
  static constexpr auto fields = rec::Fields(rec::F<&Document::ID>("_id").no_json());
};
struct UpdateDescription {
  // The member and its key differ: the event calls it "updatedFields".
  rec::BsonDoc UpdateFields;
  // Names only, since a removed field has no value left.
  std::vector<std::string> RemovedFields;
  static constexpr auto fields = rec::Fields(rec::F<&UpdateDescription::UpdateFields>("updatedFields").no_json(),
                                             rec::F<&UpdateDescription::RemovedFields>("removedFields").no_json());
};

struct StreamDoc {
  StreamData Data;
  models::OpType OperationType;
  rec::BsonDoc FullDocument;
  models::NameSpace NameSpace;
  // A delete event carries no full document, so this key is what identifies the record.
  models::Document Document;
  models::UpdateDescription UpdateDescription;
  static constexpr auto fields = rec::Fields(
      rec::F<&StreamDoc::Data>("_id").no_json(), rec::F<&StreamDoc::OperationType>("operationType").no_json(),
      rec::F<&StreamDoc::FullDocument>("fullDocument").no_json(), rec::F<&StreamDoc::NameSpace>("ns").no_json(),
      rec::F<&StreamDoc::Document>("documentKey").no_json(),
      rec::F<&StreamDoc::UpdateDescription>("updateDescription").no_json());
};

}  // namespace kova::models

KOVA_RECORD_EXTERNS(kova::models, StreamData, NameSpace, Document, UpdateDescription, StreamDoc);
