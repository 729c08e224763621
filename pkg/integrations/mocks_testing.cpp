// The double's constructor, destructor, mocked methods and NiceMock and StrictMock forms, compiled
// once.
#include "pkg/integrations/mocks.h"

namespace kova::integrations {

MockIntegrator::MockIntegrator() = default;
MockIntegrator::~MockIntegrator() = default;

KOVA_INTEGRATOR_MOCKS(KOVA_MOCK_DEFINE, MockIntegrator)

}  // namespace kova::integrations

template class ::testing::NiceMock<kova::integrations::MockIntegrator>;
template class ::testing::StrictMock<kova::integrations::MockIntegrator>;
