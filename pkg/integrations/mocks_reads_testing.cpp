// The double's reads of a terminal's state, health and settings: their recorders and mocked
// methods, compiled once.
#include "pkg/integrations/mocks.h"

namespace kova::integrations {

KOVA_MOCK_AREA(MockIntegratorState, KOVA_INTEGRATOR_STATE_MOCKS, MockIntegrator)
KOVA_MOCK_AREA(MockIntegratorConfigReads, KOVA_INTEGRATOR_CONFIG_READ_MOCKS, MockIntegrator)

}  // namespace kova::integrations
