#include "platform/script/protected_call.h"

#include <cstring>

namespace kelvaro::platform::script {
namespace {

// Leaves the value on top of the stack as something ReadResult understands: objects and other
// values become their string form (which may run script, so this also happens in here).
void MakeResultPrimitive(duk_context* ctx) {
  switch (duk_get_type(ctx, -1)) {
    case DUK_TYPE_UNDEFINED:
    case DUK_TYPE_NULL:
    case DUK_TYPE_BOOLEAN:
    case DUK_TYPE_NUMBER:
      break;
    case DUK_TYPE_STRING:
      // A symbol is a string inside the engine; String() gives its "Symbol(description)" form.
      if (duk_is_symbol(ctx, -1)) {
        duk_get_global_string(ctx, "String");
        duk_insert(ctx, -2);
        duk_call(ctx, 1);
      }
      break;
    default:
      duk_to_string(ctx, -1);
      break;
  }
}

// Global program code: var and function declarations become globals, and the value of the call
// is the program's completion value.
void CompileProgram(duk_context* ctx, std::string_view source) {
  duk_push_string(ctx, "code");  // the file name that error messages give
  if (duk_pcompile_lstring_filename(ctx, 0, source.data(), source.size()) != DUK_EXEC_SUCCESS) {
    duk_throw(ctx);
  }
}

// Compiles a short statement and keeps its program in the stash, where no script can reach it,
// keyed by its text; the caller keeps the program's address in its own table, so that later runs
// need no lookup inside the engine.
void KeepProgram(duk_context* ctx, const ProgramJob& job) {
  CompileProgram(ctx, job.source);
  if (*job.keptStatements >= kMaxKeptStatements) {
    return;
  }
  duk_push_heap_stash(ctx);
  if (!duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("statements"))) {
    duk_pop(ctx);
    duk_push_bare_object(ctx);
    duk_dup_top(ctx);
    duk_put_prop_string(ctx, -3, DUK_HIDDEN_SYMBOL("statements"));
  }
  duk_push_lstring(ctx, job.source.data(), job.source.size());
  duk_dup(ctx, -4);
  duk_put_prop(ctx, -3);
  duk_pop_2(ctx);  // the table and the stash
  ++*job.keptStatements;
  *job.kept = duk_get_heapptr(ctx, -1);
}

}  // namespace

duk_ret_t RunProgram(duk_context* ctx, void* udata) {
  auto* job = static_cast<ProgramJob*>(udata);
  if (job->bytecode != nullptr) {
    void* buffer = duk_push_fixed_buffer(ctx, job->bytecode->size());
    std::memcpy(buffer, job->bytecode->data(), job->bytecode->size());
    duk_load_function(ctx);
  } else if (job->keptProgram != nullptr) {
    duk_push_heapptr(ctx, job->keptProgram);
  } else if (job->keptStatements != nullptr) {
    KeepProgram(ctx, *job);
  } else {
    CompileProgram(ctx, job->source);
    if (job->dump) {
      duk_dup_top(ctx);
      duk_dump_function(ctx);
      duk_swap_top(ctx, -2);
    }
  }
  if (duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) {
    return duk_throw(ctx);
  }
  if (job->wantResult) {
    MakeResultPrimitive(ctx);
  } else {
    duk_pop(ctx);
    duk_push_undefined(ctx);
  }
  return job->dump ? 2 : 1;
}

duk_ret_t RunFunction(duk_context* ctx, void* udata) {
  auto* job = static_cast<RunJob*>(udata);
  duk_push_global_object(ctx);
  duk_get_prop_lstring(ctx, -1, job->name.data(), job->name.size());
  if (!duk_is_callable(ctx, -1)) {
    job->notCallable = true;
    return DUK_RET_TYPE_ERROR;
  }
  duk_swap_top(ctx, -2);  // function, then the global object as this
  const auto count = static_cast<duk_idx_t>(job->args->size());
  duk_require_stack(ctx, count);
  for (const EngineArg& arg : *job->args) {
    switch (arg.kind) {
      case EngineArg::Kind::Undefined:
        duk_push_undefined(ctx);
        break;
      case EngineArg::Kind::Null:
        duk_push_null(ctx);
        break;
      case EngineArg::Kind::Number:
        duk_push_number(ctx, arg.number);
        break;
      case EngineArg::Kind::Boolean:
        duk_push_boolean(ctx, arg.boolean ? 1 : 0);
        break;
      case EngineArg::Kind::String:
        duk_push_lstring(ctx, arg.text.data(), arg.text.size());
        break;
    }
  }
  if (duk_pcall_method(ctx, count) != DUK_EXEC_SUCCESS) {
    return duk_throw(ctx);
  }
  MakeResultPrimitive(ctx);
  return 1;
}

duk_ret_t ParseJsonIntoGlobal(duk_context* ctx, void* udata) {
  auto* job = static_cast<JsonJob*>(udata);
  duk_push_global_object(ctx);
  if (job->text.empty()) {
    duk_push_undefined(ctx);
    job->holds = false;
  } else {
    duk_push_lstring(ctx, job->text.data(), job->text.size());
    duk_json_decode(ctx, -1);
    if (duk_is_string(ctx, -1)) {
      duk_json_decode(ctx, -1);
    }
    job->holds = !duk_is_null_or_undefined(ctx, -1);
  }
  duk_put_prop_lstring(ctx, -2, job->name.data(), job->name.size());
  return 0;
}

duk_ret_t StringifyPathFromGlobal(duk_context* ctx, void* udata) {
  const auto* job = static_cast<const PathJsonJob*>(udata);
  const PathStep& first = job->steps.front();
  duk_get_global_lstring(ctx, first.name.data(), first.name.size());
  for (const PathStep& step : job->steps.subspan(1)) {
    // As a member expression does: a member of null or undefined throws, any other value is
    // read through its object.
    if (step.element) {
      duk_get_prop_index(ctx, -1, step.index);
    } else {
      duk_get_prop_lstring(ctx, -1, step.name.data(), step.name.size());
    }
    duk_remove(ctx, -2);
  }
  duk_json_encode(ctx, -1);
  return 1;
}

}  // namespace kelvaro::platform::script
