// The double's reads of a terminal's state and health: their recorders and mocked methods, compiled once.
#include "pkg/integrations/mocks.h"

namespace kova::integrations {

MockIntegratorState::MockIntegratorState() = default;
MockIntegratorState::~MockIntegratorState() = default;

KOVA_INTEGRATOR_STATE_MOCKS(KOVA_MOCK_DEFINE, MockIntegrator)

}  // namespace kova::integrations
