/*
 * Keeps the process's table of SOAP interfaces and the classes that implement them, and finds
 * entries by path, SOAPAction, name or type. Interfaces and classes may be registered in either
 * order, since each registration looks for its counterpart among those already there. Lookups take
 * the mutex and return copies, so a result stays usable after the lock is gone. NewObject turns a
 * class name into an object through the registered factories or constructor.
 */
#include "soap/inv_registry.h"

#include <algorithm>

#include "platform/text.h"

namespace kiv::soap {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Without a hash find gives npos and substr keeps the whole text.
std::string_view BeforeHash(std::string_view s) { return s.substr(0, s.find('#')); }

}  // namespace

// Lists inherited methods before own ones, from the topmost ancestor down. The pointers lead into
// the types' own lists and hold only while those live unchanged.
std::vector<const MethodInfo*> InterfaceType::AllMethods() const {
  std::vector<const MethodInfo*> result;
  if (parent_ != nullptr) result = parent_->AllMethods();
  for (const MethodInfo& m : methods_) result.push_back(&m);
  return result;
}

// Ignores case and asks the parent first, so an inherited method wins over an own one of the same
// name.
const MethodInfo* InterfaceType::FindMethod(std::string_view name) const {
  if (parent_ != nullptr) {
    if (const MethodInfo* inherited = parent_->FindMethod(name)) return inherited;
  }
  for (const MethodInfo& m : methods_) {
    if (text::EqualsIgnoreAsciiCase(m.name, name)) return &m;
  }
  return nullptr;
}

// Created on first use, which makes it usable from the initializers of other source files,
// whatever their order.
InvokableRegistry& InvRegistry() {
  static InvokableRegistry registry;
  return registry;
}

// Own interfaces replace the parent's rather than adding to them. The result refers into cls and
// must not outlive it.
const std::vector<std::string>& InvokableRegistry::InterfaceList(const ClassInfo& cls) {
  return cls.own_interfaces.empty() ? cls.parent_interfaces : cls.own_interfaces;
}

void InvokableRegistry::RegisterInterface(const InterfaceType& type,
                                          const InterfaceOptions& options) {
  std::lock_guard lock(mutex_);
  // Registering a type again changes nothing: the first options stay in force.
  for (const InterfaceEntry& e : interfaces_)
    if (e.type == &type) return;
  InterfaceEntry entry;
  // The address is the type's identity in later lookups, so the type must live as long as the
  // registry is used.
  entry.type = &type;
  entry.name = type.name();
  entry.unit = type.unit();
  entry.guid = type.guid();
  entry.documentation = options.documentation;
  if (!options.ns.empty()) {
    entry.ns = options.ns;
  } else {
    // With prefix app, unit Orders and name IOrders this gives urn:app-Orders-IOrders, and without
    // a prefix urn:Orders-IOrders.
    entry.ns = "urn:";
    if (!app_namespace_prefix_.empty()) entry.ns += app_namespace_prefix_ + "-";
    entry.ns += type.unit() + "-" + type.name();
  }
  // Catches classes registered before their interface; the first that lists the guid is taken.
  for (const ClassEntry& c : classes_) {
    if (Contains(InterfaceList(c.info), type.guid())) {
      entry.implementing_class = c.info.name;
      break;
    }
  }
  interfaces_.push_back(std::move(entry));
}

// Works only on a type already registered; for others it does nothing.
void InvokableRegistry::RegisterDefaultSoapAction(const InterfaceType& type,
                                                  std::string action) {
  std::lock_guard lock(mutex_);
  for (InterfaceEntry& e : interfaces_)
    if (e.type == &type) e.default_soap_action = action;
}

void InvokableRegistry::RegisterInvokableClass(const ClassInfo& cls, Factory factory) {
  std::lock_guard lock(mutex_);
  // Refers into the caller's cls, not into classes_, so the push_back below cannot invalidate it.
  const std::vector<std::string>& list = InterfaceList(cls);
  // Thrown before anything is stored, so a failed registration leaves the registry as it was.
  if (list.empty())
    throw EInvRegistryError("Invokable Class " + cls.name + " implements no interfaces");
  classes_.push_back(ClassEntry{cls, std::move(factory)});
  // Fills only interfaces still without a class, so a later class does not displace an earlier
  // one.
  for (InterfaceEntry& e : interfaces_)
    if (e.implementing_class.empty() && Contains(list, e.guid)) e.implementing_class = cls.name;
}

// Only the part after the last slash counts: /soap/IOrders looks for IOrders, in any case. Among
// equal names the first registered wins, unlike in FindByName.
std::optional<InterfaceEntry> InvokableRegistry::FindByPath(std::string_view path) const {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::lock_guard lock(mutex_);
  for (const InterfaceEntry& e : interfaces_)
    if (text::EqualsIgnoreAsciiCase(e.name, name)) return e;
  return std::nullopt;
}

std::optional<InterfaceEntry> InvokableRegistry::FindBySoapAction(
    std::string_view action) const {
  // SOAPAction values usually come in quotes. Stripped of them and cut at the hash,
  // "urn:Orders-IOrders#GetOrder" becomes urn:Orders-IOrders.
  if (!action.empty() && action.front() == '"') action.remove_prefix(1);
  if (!action.empty() && action.back() == '"') action.remove_suffix(1);
  action = BeforeHash(action);
  std::lock_guard lock(mutex_);
  for (const InterfaceEntry& e : interfaces_) {
    // A default action replaces the namespace as the key, so such an interface is no longer found
    // by its namespace. The comparison heeds case.
    const std::string& key = e.default_soap_action.empty() ? e.ns : e.default_soap_action;
    if (BeforeHash(key) == action) return e;
  }
  return std::nullopt;
}

std::optional<InterfaceEntry> InvokableRegistry::FindByName(std::string_view name) const {
  std::lock_guard lock(mutex_);
  // Searched from the end, so the latest registration of a name wins.
  for (auto it = interfaces_.rbegin(); it != interfaces_.rend(); ++it)
    if (text::EqualsIgnoreAsciiCase(it->name, name)) return *it;
  return std::nullopt;
}

std::optional<InterfaceEntry> InvokableRegistry::Find(const InterfaceType& type) const {
  std::lock_guard lock(mutex_);
  for (const InterfaceEntry& e : interfaces_)
    if (e.type == &type) return e;
  return std::nullopt;
}

std::string InvokableRegistry::GetNamespace(const InterfaceType& type) const {
  // Find takes and releases the lock itself; holding the mutex here would deadlock, as it is not
  // recursive.
  auto entry = Find(type);
  return entry ? entry->ns : std::string();
}

std::string InvokableRegistry::GetActionURIOfOperation(const InterfaceType& type,
                                                       std::string_view op) const {
  auto entry = Find(type);
  return entry ? ActionOfOperation(*entry, op) : std::string();
}

// Without a default action, namespace urn:Orders-IOrders and operation GetOrder give
// urn:Orders-IOrders#GetOrder. Otherwise the first placeholder in the default action is replaced;
// without one, all operations share the same action.
std::string ActionOfOperation(const InterfaceEntry& entry, std::string_view op) {
  if (entry.default_soap_action.empty()) return entry.ns + "#" + std::string(op);
  std::string action = entry.default_soap_action;
  static constexpr std::string_view kPlaceholder = "%operationName%";
  if (std::size_t at = action.find(kPlaceholder); at != std::string::npos)
    action.replace(at, kPlaceholder.size(), op);
  return action;
}

std::vector<InterfaceEntry> InvokableRegistry::Interfaces() const {
  std::lock_guard lock(mutex_);
  return interfaces_;
}

std::vector<InterfaceEntry> InvokableRegistry::InterfacesWithClass() const {
  std::lock_guard lock(mutex_);
  std::vector<InterfaceEntry> result;
  for (const InterfaceEntry& e : interfaces_)
    if (!e.implementing_class.empty()) result.push_back(e);
  return result;
}

// Gives null for an unknown class, or one with neither factory nor constructor.
std::shared_ptr<Invokable> InvokableRegistry::NewObject(std::string_view class_name,
                                                        bool* by_factory) const {
  // The lock covers the lookup only. A factory may wait for the database (a data module
  // takes a pooled connection, or logs in): run under the lock, that wait would hold up
  // every lookup of the process, calls and WSDL pages that never touch the database
  // included. The registry does not change after start-up, so the copies stay current.
  std::vector<Factory> factories;
  Factory constructor;
  {
    std::lock_guard lock(mutex_);
    for (const ClassEntry& c : classes_) {
      // A class may be registered more than once, so the search goes on after a match.
      if (c.info.name != class_name) continue;
      if (c.factory) {
        factories.push_back(c.factory);
      } else if (c.info.constructor && !constructor) {
        // Only the first constructor found is kept, and it is used only if no entry of the class
        // has a factory.
        constructor = c.info.constructor;
      }
    }
  }
  // Every factory entry of the class is called; the last object made is the one used.
  std::shared_ptr<Invokable> object;
  for (const Factory& factory : factories) object = factory();
  if (factories.empty() && constructor) object = constructor();
  // Tells which way was taken, not whether it succeeded: it is true even if the factory returned
  // null.
  if (by_factory) *by_factory = !factories.empty();
  return object;
}

}  // namespace kiv::soap
