#include "ctwing/process_settings.hpp"

namespace tarvex::ctwing {

void DeclareProcessSettings(host::ConfigStore& store) {
  host::DeclareSettings(store);
  ctwing::DeclareSettings(store);
}

ProcessSettings ReadProcessSettings(host::SettingsReader& reader) {
  ProcessSettings s;
  s.host = host::ReadSettings(reader);
  s.driver = ctwing::ReadSettings(reader);
  return s;
}

}  // namespace tarvex::ctwing
