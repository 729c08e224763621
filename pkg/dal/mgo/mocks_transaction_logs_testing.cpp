// The transaction log double's reads (mocks_logs.h): their recorders and mocked methods, compiled
// once.
#include "pkg/dal/mgo/mocks_logs.h"

namespace kova::dal::mgo {

KOVA_MOCK_AREA(MockTransactionLogsReads, KOVA_TRANSACTION_LOGS_READ_MOCKS, MockTransactionLogsRepository)

}  // namespace kova::dal::mgo
