/*
 * Declares two records of plain texts that exist as JSON alone: the fields carry no_bson, so a
 * record written as a document comes out as {}. The fields lists tie the members to their JSON
 * keys.
 */
#pragma once
// The biometric capture flow (JSON only).
#include <string>

#include "pkg/models/common.h"

namespace kova::models {

struct OnCaptureBiometrics {
  // Left out of the JSON when empty, so {"", "d1"} is written as {"deviceID":"d1"}.
  std::string UserID;
  // Has no omit_json, so it is written even when empty.
  std::string DeviceID;
  static constexpr auto fields =
      rec::Fields(rec::F<&OnCaptureBiometrics::UserID>("userID").omit_json().no_bson(),
                  rec::F<&OnCaptureBiometrics::DeviceID>("deviceID").no_bson().rule("required"));
};

struct CapturedBiometric {
  std::string UserID;
  std::string UserName;
  std::string FaceImg;
  std::string FaceSmallImg;
  std::string LIrisImg;
  std::string RIrisImg;
  std::string LIrisCode;
  std::string RIrisCode;
  std::string FaceCode;
  static constexpr auto fields = rec::Fields(rec::F<&CapturedBiometric::UserID>("userID").no_bson(),
                                             rec::F<&CapturedBiometric::UserName>("userName").no_bson(),
                                             rec::F<&CapturedBiometric::FaceImg>("faceImg").no_bson(),
                                             rec::F<&CapturedBiometric::FaceSmallImg>("faceSmallImg").no_bson(),
                                             rec::F<&CapturedBiometric::LIrisImg>("lIrisImg").no_bson(),
                                             rec::F<&CapturedBiometric::RIrisImg>("rIrisImg").no_bson(),
                                             rec::F<&CapturedBiometric::LIrisCode>("lIrisCode").no_bson(),
                                             rec::F<&CapturedBiometric::RIrisCode>("rIrisCode").no_bson(),
                                             rec::F<&CapturedBiometric::FaceCode>("faceCode").no_bson());
};

}  // namespace kova::models

// Names the same types as the list in capture.cpp; a new record belongs in both.
KOVA_RECORD_EXTERNS(kova::models, OnCaptureBiometrics, CapturedBiometric);
