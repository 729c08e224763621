// The double's reads of a terminal's state, health and settings: their recorders and mocked
// methods, compiled once.
#include "pkg/integrations/mocks.h"

namespace kova::integrations {

MockIntegratorState::MockIntegratorState() = default;
MockIntegratorState::~MockIntegratorState() = default;
MockIntegratorConfigReads::MockIntegratorConfigReads() = default;
MockIntegratorConfigReads::~MockIntegratorConfigReads() = default;

KOVA_INTEGRATOR_STATE_MOCKS(KOVA_MOCK_DEFINE, MockIntegrator)
KOVA_INTEGRATOR_CONFIG_READ_MOCKS(KOVA_MOCK_DEFINE, MockIntegrator)

}  // namespace kova::integrations
