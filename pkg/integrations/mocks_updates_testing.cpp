// The double's changes to a terminal's settings, Wiegand settings and firmware: their recorders and
// mocked methods, compiled once.
#include "pkg/integrations/mocks.h"

namespace kova::integrations {

KOVA_MOCK_AREA(MockIntegratorConfigUpdates, KOVA_INTEGRATOR_CONFIG_UPDATE_MOCKS, MockIntegrator)
KOVA_MOCK_AREA(MockIntegratorWiegand, KOVA_INTEGRATOR_WIEGAND_MOCKS, MockIntegrator)

}  // namespace kova::integrations
