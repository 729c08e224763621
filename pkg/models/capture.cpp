/*
 * Applies KOVA_RECORD_INSTANCES to the two records of the capture flow.
 */
#include "pkg/models/capture.h"

KOVA_RECORD_INSTANCES(kova::models, OnCaptureBiometrics, CapturedBiometric);
