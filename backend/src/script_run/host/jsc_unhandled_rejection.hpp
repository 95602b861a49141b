#pragma once
// JavaScriptCore exports this function but declares it only in JSContextRefPrivate.h,
// which libjavascriptcoregtk-4.1-dev does not install. Once the job queue is empty, the
// engine calls `function` with (promise, reason) for each promise rejected with no
// handler. Drop this header should the declaration become public.

#include <JavaScriptCore/JavaScript.h>

extern "C" JS_EXPORT void JSGlobalContextSetUnhandledRejectionCallback(JSGlobalContextRef ctx, JSObjectRef function,
                                                                       JSValueRef* exception);
