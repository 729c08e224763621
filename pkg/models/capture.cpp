#include "pkg/models/capture.h"

KOVA_RECORD_INSTANCE(kova::models::OnCaptureBiometrics);
KOVA_RECORD_INSTANCE(kova::models::CapturedBiometric);
