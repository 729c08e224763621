// The double's Wiegand and firmware updates: their recorders and mocked methods, compiled once.
#include "pkg/integrations/mocks.h"

namespace kova::integrations {

MockIntegratorWiegand::MockIntegratorWiegand() = default;
MockIntegratorWiegand::~MockIntegratorWiegand() = default;

KOVA_INTEGRATOR_WIEGAND_MOCKS(KOVA_MOCK_DEFINE, MockIntegrator)

}  // namespace kova::integrations
