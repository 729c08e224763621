// The double's reads of a terminal's settings: their recorders and mocked methods, compiled once.
#include "pkg/integrations/mocks.h"

namespace kova::integrations {

MockIntegratorConfigReads::MockIntegratorConfigReads() = default;
MockIntegratorConfigReads::~MockIntegratorConfigReads() = default;

KOVA_INTEGRATOR_CONFIG_READ_MOCKS(KOVA_MOCK_DEFINE, MockIntegrator)

}  // namespace kova::integrations
