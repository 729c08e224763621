#pragma once
// The payloads that services take, named for the headers that only pass them on.
#include <vector>

namespace kova::api::models {

struct CheckInDeviceRequest;
struct CreateUserRequest;
struct CreateWiegandInSettingsRequest;
struct ExportAuditLogsQuery;
struct InputSetSystemSettingsRequest;
struct ListAuditLogsRequestQuery;
struct ListTransactionLogsRequestQuery;
struct OnCaptureResult;
struct OnUserModifiedRequest;
struct ResetPasswordRequest;
struct SetUserFieldsSettingsRequest;
struct SetWiegandOutSettingsRequest;
struct UpdateDeviceConfigRequest;
struct UpdateDisplayConfigRequest;
struct UpdateLanguageConfigRequest;
struct UpdateNetworkConfigRequest;
struct UpdateUserRequest;
struct UpdateVolumeConfigRequest;
struct UpdateWiegandConfigRequest;
// The same fields and rules as a new Wiegand format.
using UpdateWiegandInSettingsRequest = CreateWiegandInSettingsRequest;
// Body of the bulk user update; each element names its user by "id".
using UpdateUsersRequest = std::vector<UpdateUserRequest>;

}  // namespace kova::api::models
