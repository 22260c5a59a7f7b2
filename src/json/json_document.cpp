#include "json/json_document.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "json/json_script_library.h"
#include "platform/automation/apartment.h"
#include "platform/automation/dispatch.h"
#include "platform/script/script_control.h"
#include "support/script_literal.h"

namespace kelvaro {
namespace {

// ".replace(str_reg, '\\')": every stored U+2400 back to a backslash.
constexpr const char kRestoreBackslashes[] = ".replace(str_reg, '\\\\')";
// str_Code, what a backslash is stored as.
constexpr char16_t kStoredBackslash = u'\u2400';

bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

bool IsNamePart(char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9');
}

// A path of member names and whole-number indexes only ("invent", "list[2].name", "[0]",
// "da.list", empty): evaluating it reads members and runs nothing else. Any other path is script
// of the caller's, which may leave traces in the control.
bool IsPlainPath(std::string_view path) {
  std::size_t at = 0;
  bool first = true;
  while (at < path.size()) {
    if (path[at] == '[') {
      const std::size_t digits = ++at;
      while (at < path.size() && path[at] >= '0' && path[at] <= '9') {
        ++at;
      }
      if (at == digits || at == path.size() || path[at] != ']') {
        return false;
      }
      ++at;
    } else {
      if (!first) {
        if (path[at] != '.') {
          return false;
        }
        ++at;
      }
      if (at == path.size() || !IsNameStart(path[at])) {
        return false;
      }
      while (at < path.size() && IsNamePart(path[at])) {
        ++at;
      }
    }
    first = false;
  }
  return true;
}

}  // namespace

JsonDocument::JsonDocument() : name_("da") {
  Initialize();
}

JsonDocument::JsonDocument(const JsonDocument& other)
    : name_(other.name_), engine_(other.engine_) {}

JsonDocument::~JsonDocument() {
  platform::ApartmentScope apartment;
  LetGo();
}

JsonDocument& JsonDocument::operator=(const JsonDocument& other) {
  if (this != &other) {
    platform::ApartmentScope apartment;
    name_ = other.name_;
    LetGo();
    engine_ = other.engine_;
  }
  return *this;
}

JsonDocument::JsonDocument(LoadFollows) : name_("da") {
  SetUp(true);
}

JsonControlLease::JsonControlLease() : holder_(JsonDocument::kLoadFollows) {}

void JsonDocument::Initialize() {
  SetUp(false);
}

void JsonDocument::SetUp(bool loadFollows) {
  platform::ApartmentScope apartment;
  // A control from the set holds what a new one holds once set up, but for the variable: the
  // library, str_Code and str_reg are as this setup left them (the reading statements' global
  // replace leaves str_reg's lastIndex at 0).
  if (std::shared_ptr<platform::Dispatch> kept = platform::TakeCleanScriptControl()) {
    LetGo();
    engine_ = AutomationObject(std::move(kept));
    // A load sets the variable first thing; until then nobody can see it.
    if (!loadFollows) {
      EvalTruth(ConcatText({"var ", name_, " = {}"}));
    }
    return;
  }
  if (!engine_.Create(platform::kScriptControlProgId)) {
    return;
  }
  engine_.Write("Language", {platform::kScriptLanguageJavaScript});
  engine_.CallTruth("AddCode", {JsonScriptLibrary()});
  EvalTruth(ConcatText({"var ", name_,
                        " = {}, str_Code = String.fromCharCode(9216), str_reg = new "
                        "RegExp(str_Code, 'g')"}));
  // Only the setup has run in it. A setup cut short by the heap's cap leaves the control marked
  // as such, and it is never kept.
  platform::MarkScriptControlClean(engine_.dispatch());
}

bool JsonDocument::Parse(const Text& text) {
  platform::ApartmentScope apartment;
  if (!engine_.IsEmpty()) {
    LetGo();
    // The class's own setup, when nothing overrides it, leaves the variable to the load.
    if (typeid(*this) == typeid(JsonDocument)) {
      SetUp(true);
    } else {
      Initialize();
    }
  }
  return Load(text);
}

bool JsonDocument::Parse(const Text& text, JsonControlLease& lease) {
  platform::ApartmentScope apartment;
  if (!engine_.IsEmpty()) {
    // The control this document lets go of goes to the lease, which gives it back when it ends.
    std::swap(engine_, lease.holder_.engine_);
  }
  return Load(text);
}

bool JsonDocument::Load(const Text& text) {
  platform::ApartmentScope apartment;
  if (engine_.IsEmpty()) {
    return false;
  }
  const Text setNull = ConcatText({"var ", name_, " = null"});
  platform::Dispatch* control = engine_.dispatch().get();
  platform::HResult hr = platform::S_OK;
  // In a clean control get__parse is the library's and JSON the engine's own (nothing but the
  // setup and reading statements ran there): get__parse reads the text with JSON.parse, a string
  // once more, sets the variable last and returns whether it then holds something other than
  // null or undefined, which is what the control does here in one step. The variable is set to
  // null only when that fails (it leaves the variable as it was): set first, the null would be
  // replaced by every reading that succeeds.
  if (platform::IsCleanScriptControl(control)) {
    bool holds = false;
    if (platform::ParseJsonInScriptControl(control, name_.view(), text.view(), hr, holds)) {
      if (platform::Succeeded(hr)) {
        return holds;
      }
      EvalTruth(setNull);
      return EvalTruth(ConcatText({name_, " != null"}));
    }
  }
  EvalTruth(setNull);
  // The text goes over as a string argument and the library reads it with JSON.parse: it is
  // never part of any script source. A failed reading leaves the null above.
  Variant read;
  const std::string_view args[] = {name_.view(), text.view()};
  if (!platform::RunInScriptControl(control, "get__parse", args, hr, read)) {
    engine_.CallVariant("Run", {"get__parse", name_, text});
  }
  return EvalTruth(ConcatText({name_, " != null"}));
}

bool JsonDocument::ClearValue() {
  platform::ApartmentScope apartment;
  Spoil();
  return EvalTruth(ConcatText({name_, " = {}"}));
}

Text JsonDocument::ToJson() {
  platform::ApartmentScope apartment;
  return StoredJson(name_);
}

bool JsonDocument::SetValue(const Text& path, const Text& value, bool isJson) {
  platform::ApartmentScope apartment;
  Spoil();
  Text p = path;
  const bool exists = ResolvePath(p);
  Text statement;
  if (isJson) {
    const Text json = value.empty() ? Text("{}") : value;
    statement = exists ? ConcatText({p, " = get__extend(", p, ", ", json, ")"})
                       : ConcatText({p, " = eval(", json, ")"});
  } else {
    // Backslashes are stored as U+2400 (str_Code); reading turns them back.
    statement = ConcatText({p, " = ", ScriptStringLiteral(value), ".replace(/\\\\/g, str_Code)"});
  }
  return EvalTruth(statement);
}

bool JsonDocument::SetJson(const Text& path, const Text& json) {
  platform::ApartmentScope apartment;
  Spoil();
  return EvalTruth(ConcatText({Resolved(path), " = eval(", json, ")"}));
}

bool JsonDocument::ResolvePath(Text& path) {
  platform::ApartmentScope apartment;
  if (!IsPlainPath(path.view())) {
    Spoil();
  }
  if (StartsWith(path, name_) && EvalTruth(ConcatText({path, " != null"}))) {
    return true;
  }
  Rewrite(path);
  return EvalTruth(ConcatText({path, " != null"}));
}

void JsonDocument::Rewrite(Text& path) const {
  if (path.empty()) {
    path = name_;
  } else if (StartsWith(path, "[")) {
    path = ConcatText({name_, path});
  } else {
    path = ConcatText({name_, ".", path});
  }
}

std::int32_t JsonDocument::GetType(const Text& path) {
  platform::ApartmentScope apartment;
  const Text p = Resolved(path);
  if (EvalTruth(ConcatText({p, " == null"}))) {
    return kTypeNull;
  }
  const Text kind = EvalText(ConcatText({"Object.prototype.toString.call(", p, ")"}));
  if (CompareText(kind, "[object String]") == 0) {
    return kTypeString;
  }
  if (CompareText(kind, "[object Array]") == 0) {
    return kTypeArray;
  }
  if (CompareText(kind, "[object Object]") == 0) {
    return kTypeObject;
  }
  if (CompareText(kind, "[object Number]") == 0) {
    return kTypeNumber;
  }
  if (CompareText(kind, "[object Boolean]") == 0) {
    return kTypeBoolean;
  }
  return kTypeOther;
}

Text JsonDocument::GetText(const Text& path, bool asJson) {
  platform::ApartmentScope apartment;
  const Text p = Resolved(path);
  if (asJson) {
    return StoredJson(p);
  }
  return EvalText(ConcatText({p, ".toString()", kRestoreBackslashes}));
}

std::int32_t JsonDocument::GetMemberNames(TextArray& names, const Text& path) {
  platform::ApartmentScope apartment;
  const Text p = Resolved(path);
  names = SplitText(EvalText(ConcatText({"get__name_All(", p, ")"})), "\r\n");
  return Count(names);
}

std::int32_t JsonDocument::GetCount(const Text& path) {
  platform::ApartmentScope apartment;
  const Text p = Resolved(path);
  return ToInteger(EvalNumber(ConcatText({"get__count(", p, ")"})));
}

// The new document's control is fresh from its constructor, just as the one a Parse would make
// in its place, so the text goes straight into it: one control per member, not two (a check
// takes a member while it holds the program-wide document's lock).
JsonDocument JsonDocument::GetMember(const Text& path) {
  JsonControlLease lease;
  return GetMember(path, lease);
}

JsonDocument JsonDocument::GetMember(const Text& path, JsonControlLease& lease) {
  platform::ApartmentScope apartment;
  JsonDocument member(lease.holder_);
  lease.holder_.engine_.Clear();
  const Text p = Resolved(path);
  member.Load(StoredJson(p));
  return member;
}

bool JsonDocument::PushItem(const Text& value, const Text& path, bool isJson) {
  platform::ApartmentScope apartment;
  Spoil();
  const Text p = Resolved(path);
  const Text v = isJson ? value : ScriptStringLiteral(value);
  return EvalTruth(
      ConcatText({"if (Object.prototype.toString.call(", p, ") != '[object Array]') { ", p,
                  " = new Array() } ", p, ".push(", v, ")"}));
}

JsonDocument JsonDocument::GetItem(std::int32_t index, const Text& path) {
  platform::ApartmentScope apartment;
  JsonDocument item(kLoadFollows);
  const Text p = Resolved(path);
  item.Load(StoredJson(ConcatText({p, "[", ToText(index), "]"})));
  return item;
}

Text JsonDocument::GetItemText(std::int32_t index, const Text& path, bool asJson) {
  platform::ApartmentScope apartment;
  const Text p = Resolved(path);
  if (asJson) {
    return StoredJson(ConcatText({p, "[", ToText(index), "]"}));
  }
  // Rendered as GetText renders a member, so that numbers, booleans, objects and arrays give
  // their toString text as strings do.
  return EvalText(ConcatText({p, "[", ToText(index), "].toString()", kRestoreBackslashes}));
}

bool JsonDocument::SetItem(std::int32_t index, const Text& path, const Text& value, bool isJson) {
  platform::ApartmentScope apartment;
  Spoil();
  const Text p = Resolved(path);
  const Text v = isJson ? value : ScriptStringLiteral(value);
  return EvalTruth(ConcatText({p, "[", ToText(index), "] = ", v}));
}

bool JsonDocument::RemoveItem(std::int32_t index, const Text& path) {
  platform::ApartmentScope apartment;
  Spoil();
  const Text p = Resolved(path);
  return EvalTruth(ConcatText({p, ".splice(", ToText(index), ", 1)"}));
}

bool JsonDocument::DeleteMember(const Text& path) {
  platform::ApartmentScope apartment;
  Spoil();
  return EvalTruth(ConcatText({"delete ", Resolved(path)}));
}

bool JsonDocument::SetNumber(const Text& path, double number) {
  platform::ApartmentScope apartment;
  Spoil();
  return EvalTruth(ConcatText({Resolved(path), " = ", ToText(number)}));
}

double JsonDocument::GetNumber(const Text& path) {
  platform::ApartmentScope apartment;
  return EvalNumber(Resolved(path));
}

Text JsonDocument::GetJson(const Text& path) {
  platform::ApartmentScope apartment;
  return StoredJson(Resolved(path));
}

// What a holder runs in the control is beyond this document's sight.
AutomationObject JsonDocument::GetEngine() {
  Spoil();
  return engine_;
}

void JsonDocument::Spoil() {
  platform::SpoilScriptControl(engine_.dispatch());
}

void JsonDocument::LetGo() {
  std::shared_ptr<platform::Dispatch> control = engine_.dispatch();
  engine_.Clear();
  platform::GiveBackScriptControl(std::move(control));
}

Text JsonDocument::Resolved(const Text& path) {
  Text resolved = path;
  // Only SetValue reads the answer of ResolvePath. When nothing overrides it, the path does not
  // begin with the variable's name (so the answer does not steer the rewriting) and it names
  // plain members in a clean control (where reading them runs nothing: no getter, no proxy),
  // asking would leave no trace, and the path is rewritten without it.
  if (typeid(*this) == typeid(JsonDocument) && !StartsWith(path, name_) &&
      IsPlainPath(path.view()) && platform::IsCleanScriptControl(engine_.dispatch().get())) {
    Rewrite(resolved);
    return resolved;
  }
  ResolvePath(resolved);
  return resolved;
}

// The document's statements go straight into the library's own control; a stand-in control,
// and a statement that is not plain ASCII, through the member.
bool JsonDocument::EvalTruth(const Text& statement) {
  platform::HResult hr = platform::S_OK;
  Variant result;
  if (platform::EvalInScriptControl(engine_.dispatch().get(), statement.view(), hr, result)) {
    return TruthResult(hr, result);
  }
  return engine_.CallTruth("Eval", {statement});
}

Text JsonDocument::EvalText(const Text& statement) {
  platform::HResult hr = platform::S_OK;
  Variant result;
  if (platform::EvalInScriptControl(engine_.dispatch().get(), statement.view(), hr, result)) {
    return TextResult(hr, result);
  }
  return engine_.CallText("Eval", {statement});
}

Text JsonDocument::StoredJson(const Text& expression) {
  platform::Dispatch* control = engine_.dispatch().get();
  // In a clean control JSON is the engine's, no getter or proxy can be reached and str_reg and
  // String.prototype.replace are the setup's own: the engine reads the path and stringifies what
  // it holds without a statement, and each U+2400 turned back into a backslash here gives the
  // text the statement's replace gives. Anything but a string (stringify of undefined, a
  // failure, a path of another form) goes through the whole statement, which fails or answers
  // as it always did.
  if (platform::IsCleanScriptControl(control)) {
    platform::HResult hr = platform::S_OK;
    Variant result;
    if (platform::StringifyPathInScriptControl(control, expression.view(), hr, result) &&
        platform::Succeeded(hr) && result.kind() == platform::VariantKind::String) {
      const std::u16string& json = result.asString();
      if (json.find(kStoredBackslash) == std::u16string::npos) {
        return TextResult(hr, result);
      }
      std::u16string restored = json;
      std::replace(restored.begin(), restored.end(), kStoredBackslash, u'\\');
      return TextResult(hr, Variant(std::move(restored)));
    }
  }
  return EvalText(ConcatText({"JSON.stringify(", expression, ")", kRestoreBackslashes}));
}

double JsonDocument::EvalNumber(const Text& statement) {
  platform::HResult hr = platform::S_OK;
  Variant result;
  if (platform::EvalInScriptControl(engine_.dispatch().get(), statement.view(), hr, result)) {
    return NumberResult(hr, result);
  }
  return engine_.CallNumber("Eval", {statement});
}

}  // namespace kelvaro
