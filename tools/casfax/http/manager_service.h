// The fax service of casfax serve's HTTP API: the FAX... functions and the manager interface,
// used as the tool's own commands use them, under the lock the serve loop holds around its own
// use of them (the FAX... functions share one set of registers and records).
#ifndef CASFAX_TOOLS_CASFAX_HTTP_MANAGER_SERVICE_H_
#define CASFAX_TOOLS_CASFAX_HTTP_MANAGER_SERVICE_H_

#include <mutex>

#include "tools/casfax/http/fax_service.h"
#include "tools/casfax/session.h"

namespace casfax::tool::http {

class ManagerFaxService final : public FaxService {
 public:
  // `line` is the lock every other user of the FAX... functions in this program holds.
  ManagerFaxService(Session& session, std::mutex& line);

  SendResult Send(const SendRequest& request) override;
  Answer<FaxList> List(const ListQuery& query) override;
  Answer<Json> Detail(int handle) override;
  Answer<std::string> CoverText(int handle) override;
  Answer<PageFile> Pages(int handle, const PageRequest& request) override;
  Answer<Done> Cancel(int handle) override;
  Answer<Done> Delete(int handle) override;
  Answer<Done> Reschedule(int handle, const std::string& when) override;
  SendResult Resend(int handle, const std::vector<std::string>& numbers) override;
  Answer<Done> MarkRead(int handle) override;
  Answer<PreviewPages> Preview(const PreviewRequest& request) override;

 private:
  Session& session_;
  std::mutex& line_;
};

}  // namespace casfax::tool::http

#endif  // CASFAX_TOOLS_CASFAX_HTTP_MANAGER_SERVICE_H_
