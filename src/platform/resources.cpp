// The resource operations: each builds an address, a query or a body and hands it to
// one verb, so fakes of the verbs see every operation.
#include "common/json.hpp"
#include "platform/client.hpp"

namespace tarvex::platform {
namespace {

std::string Item(const std::string& collection, const std::string& id) { return collection + "/" + id; }

const char* Flag(bool archive) { return archive ? "true" : "false"; }

// The query text goes out as the "query" key; an unencodable query fails before any
// request, the token request included.
Result<Url> QueryUrl(std::string path, const Query& query, Form form = {}) {
  auto encoded = query.Encode();
  if (!encoded) return encoded.error();
  form["query"] = std::move(encoded).value();
  return Url(std::move(path), form);
}

Error FindQuery(Client& c, std::string collection, const Query& query, Form form, ResultRef result) {
  auto url = QueryUrl(std::move(collection), query, std::move(form));
  if (!url) return url.error();
  return c.Get(*url, std::move(result));
}

Url WarnUrl(std::string path, bool archive) { return Url(std::move(path), {{"archive", Flag(archive)}}); }

const std::string kExt = "core/ext/";
const std::string kWarn = "warning/warning";

}  // namespace

#define TARVEX_PLATFORM_DEFINE_FAMILY(Name, collection, lookup)                                         \
  Error Client::Find##Name##Query(const Query& query, ResultRef result) {                      \
    return FindQuery(*this, collection, query, {}, std::move(result));                                  \
  }                                                                                                     \
  Error Client::Find##Name##ById(const std::string& id, ResultRef result) {                             \
    return Get(Url(lookup + id), std::move(result));                                                    \
  }                                                                                                     \
  Error Client::Save##Name(const Body& data, ResultRef result) {                                        \
    return Post(Url(collection), data, std::move(result));                                              \
  }                                                                                                     \
  Error Client::Del##Name##ById(const std::string& id, ResultRef result) {                              \
    return Delete(Url(Item(collection, id)), std::move(result));                                        \
  }                                                                                                     \
  Error Client::Update##Name##ById(const std::string& id, const Body& data, ResultRef result) {         \
    return Patch(Url(Item(collection, id)), data, std::move(result));                                   \
  }                                                                                                     \
  Error Client::Replace##Name##ById(const std::string& id, const Body& data, ResultRef result) {        \
    return Put(Url(Item(collection, id)), data, std::move(result));                                     \
  }
TARVEX_PLATFORM_FAMILIES(TARVEX_PLATFORM_DEFINE_FAMILY)
#undef TARVEX_PLATFORM_DEFINE_FAMILY

Error Client::FindExtQuery(const std::string& table_name, const Query& query, ResultRef result) {
  return FindQuery(*this, kExt + table_name, query, {}, std::move(result));
}
Error Client::FindExtById(const std::string& table_name, const std::string& id, ResultRef result) {
  return Get(Url(Item(kExt + table_name, id)), std::move(result));
}
Error Client::SaveExt(const std::string& table_name, const Body& data, ResultRef result) {
  return Post(Url(kExt + table_name), data, std::move(result));
}
Error Client::SaveManyExt(const std::string& table_name, const Body& data, ResultRef result) {
  return Post(Url(kExt + table_name + "/many"), data, std::move(result));
}
Error Client::DelExtById(const std::string& table_name, const std::string& id, ResultRef result) {
  return Delete(Url(Item(kExt + table_name, id)), std::move(result));
}
Error Client::UpdateExtById(const std::string& table_name, const std::string& id, const Body& data,
                            ResultRef result) {
  return Patch(Url(Item(kExt + table_name, id)), data, std::move(result));
}
Error Client::ReplaceExtById(const std::string& table_name, const std::string& id, const Body& data,
                             ResultRef result) {
  return Put(Url(Item(kExt + table_name, id)), data, std::move(result));
}

Error Client::FindWarnQuery(bool archive, const Query& query, ResultRef result) {
  return FindQuery(*this, kWarn, query, {{"archive", Flag(archive)}}, std::move(result));
}
Error Client::FindWarnById(const std::string& id, bool archive, ResultRef result) {
  return Get(WarnUrl(Item(kWarn, id), archive), std::move(result));
}
Error Client::SaveWarn(const Body& data, bool archive, ResultRef result) {
  return Post(WarnUrl(kWarn, archive), data, std::move(result));
}
Error Client::DelWarnById(const std::string& id, bool archive, ResultRef result) {
  return Delete(WarnUrl(Item(kWarn, id), archive), std::move(result));
}
Error Client::UpdateWarnById(const std::string& id, bool archive, const Body& data, ResultRef result) {
  return Patch(WarnUrl(Item(kWarn, id), archive), data, std::move(result));
}
Error Client::ReplaceWarnById(const std::string& id, bool archive, const Body& data, ResultRef result) {
  return Put(WarnUrl(Item(kWarn, id), archive), data, std::move(result));
}

Result<std::vector<RealTimeData>> Client::GetLatest(const Query& query) {
  auto url = QueryUrl("core/data/latest", query);
  if (!url) return url.error();
  std::vector<RealTimeData> out;
  if (auto err = Get(*url, &out)) return err;
  return out;
}

Result<std::vector<RealTimeData>> Client::PostLatest(const Body& query) {
  std::vector<RealTimeData> out;
  if (auto err = Post(Url("core/data/latest"), query, &out)) return err;
  return out;
}

Result<QueryData> Client::GetQuery(const Query& query) {
  auto url = QueryUrl("core/data/query", query);
  if (!url) return url.error();
  QueryData out;
  if (auto err = Get(*url, &out)) return err;
  return out;
}

Result<QueryData> Client::PostQuery(const Body& query) {
  QueryData out;
  if (auto err = Post(Url("core/data/query"), query, &out)) return err;
  return out;
}

Error Client::ChangeCommand(const std::string& id, const Body& data, ResultRef result) {
  return Post(Url("driver/driver/" + id + "/command"), data, std::move(result));
}

}  // namespace tarvex::platform
