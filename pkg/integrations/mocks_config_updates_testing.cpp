// The double's changes to a terminal's settings: their recorders and mocked methods, compiled once.
#include "pkg/integrations/mocks.h"

namespace kova::integrations {

MockIntegratorConfigUpdates::MockIntegratorConfigUpdates() = default;
MockIntegratorConfigUpdates::~MockIntegratorConfigUpdates() = default;

KOVA_INTEGRATOR_CONFIG_UPDATE_MOCKS(KOVA_MOCK_DEFINE, MockIntegrator)

}  // namespace kova::integrations
