// The transaction log double's reads (mocks_logs.h): their recorders and mocked methods, compiled
// once.
#include "pkg/dal/mgo/mocks_logs.h"

namespace kova::dal::mgo {

MockTransactionLogsReads::MockTransactionLogsReads() = default;
MockTransactionLogsReads::~MockTransactionLogsReads() = default;

}  // namespace kova::dal::mgo

KOVA_TRANSACTION_LOGS_READ_MOCKS(KOVA_MOCK_DEFINE, kova::dal::mgo::MockTransactionLogsRepository)
