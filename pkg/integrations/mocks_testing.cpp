// The double's constructor, destructor, commands, users and subscriptions (their recorders and
// mocked methods), and its NiceMock and StrictMock forms, compiled once.
#include "pkg/integrations/mocks.h"

namespace kova::integrations {

KOVA_MOCK_AREA(MockIntegratorActions, KOVA_INTEGRATOR_ACTION_MOCKS, MockIntegrator)

MockIntegrator::MockIntegrator() = default;
MockIntegrator::~MockIntegrator() = default;

}  // namespace kova::integrations

template class ::testing::NiceMock<kova::integrations::MockIntegrator>;
template class ::testing::StrictMock<kova::integrations::MockIntegrator>;
