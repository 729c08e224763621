// The double's changes to a terminal's settings, Wiegand settings and firmware: their recorders and
// mocked methods, compiled once.
#include "pkg/integrations/mocks.h"

namespace kova::integrations {

MockIntegratorConfigUpdates::MockIntegratorConfigUpdates() = default;
MockIntegratorConfigUpdates::~MockIntegratorConfigUpdates() = default;
MockIntegratorWiegand::MockIntegratorWiegand() = default;
MockIntegratorWiegand::~MockIntegratorWiegand() = default;

KOVA_INTEGRATOR_CONFIG_UPDATE_MOCKS(KOVA_MOCK_DEFINE, MockIntegrator)
KOVA_INTEGRATOR_WIEGAND_MOCKS(KOVA_MOCK_DEFINE, MockIntegrator)

}  // namespace kova::integrations
