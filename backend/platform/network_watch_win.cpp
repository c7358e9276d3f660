// The PC's networks on Windows: the IP helper tells of every interface (NotifyIpInterfaceChange) and
// every unicast address (NotifyUnicastIpAddressChange) that appears, changes or goes.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include "network_change.h"
#include "network_watch.h"
#include "win_util.h"

namespace orv::platform {
namespace {

class IpHelperWatch final : public NetworkWatch {
 public:
  explicit IpHelperWatch(std::function<void()> changed) : settler_(std::move(changed)) {}
  ~IpHelperWatch() override {
    // Returns once no callback of ours runs any more; the settler goes after it.
    if (interfaces_) CancelMibChangeNotify2(interfaces_);
    if (addresses_) CancelMibChangeNotify2(addresses_);
  }

  std::expected<void, std::string> Register() {
    DWORD result = NotifyIpInterfaceChange(AF_UNSPEC, &OnInterface, this, FALSE, &interfaces_);
    if (result != NO_ERROR) return std::unexpected("NotifyIpInterfaceChange: " + win::ErrorText(result));
    result = NotifyUnicastIpAddressChange(AF_UNSPEC, &OnAddress, this, FALSE, &addresses_);
    if (result != NO_ERROR) return std::unexpected("NotifyUnicastIpAddressChange: " + win::ErrorText(result));
    return {};
  }

 private:
  static VOID NETIOAPI_API_ OnInterface(PVOID self, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<IpHelperWatch*>(self)->settler_.Notice();
  }
  static VOID NETIOAPI_API_ OnAddress(PVOID self, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<IpHelperWatch*>(self)->settler_.Notice();
  }

  NetworkChangeSettler settler_;
  HANDLE interfaces_ = nullptr;
  HANDLE addresses_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<NetworkWatch>, std::string> WatchNetworks(std::function<void()> changed) {
  auto watch = std::make_unique<IpHelperWatch>(std::move(changed));
  if (auto registered = watch->Register(); !registered) return std::unexpected(registered.error());
  return watch;
}

}  // namespace orv::platform
