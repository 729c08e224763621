// The double's constructor and destructor, and with them its mocked methods, compiled once.
#include "pkg/integrations/mocks.h"

namespace kova::integrations {

MockIntegrator::MockIntegrator() = default;
MockIntegrator::~MockIntegrator() = default;

}  // namespace kova::integrations
