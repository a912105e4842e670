// Names shared by several subsystems.
#include "runtime/names.hpp"

namespace vantro::names {

// Static initialization pushes each of these objects onto one shared list whose head is
// constant-initialized, so the order in which source files initialize does not matter; their get()
// is usable only once Name::intern_all() has walked that list.
Name requests{"requests"};
Name time{"time"};
Name logging{"logging"};
Name os{"os"};
Name json{"json"};
Name random{"random"};
Name config{"config"};
Name VantroProgress{"VantroProgress"};
Name NewConnectionError{"NewConnectionError"};
Name InvalidDataError{"InvalidDataError"};
Name VantroClientException{"VantroClientException"};
Name prepare_data_payload{"prepare_data_payload"};
Name list_to_str{"list_to_str"};
Name prepare_data_payload_proxy{"prepare_data_payload_proxy"};

Name address{"address"};
Name status_code{"status_code"};
Name codes{"codes"};
Name ok{"ok"};
Name text{"text"};
Name get{"get"};
Name post{"post"};
Name path{"path"};
Name error{"error"};

}  // namespace vantro::names
