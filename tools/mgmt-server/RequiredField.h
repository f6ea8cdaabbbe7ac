#pragma once
// Reads a field a method cannot do without; a missing one is answered with a
// description rather than guessed. For the method bodies of Model.

#include "FormCodec.h"
#include "Model.h"

#define REQUIRE(var, name)                                                                      \
    const auto var##_opt = fieldValue(fields, name);                                           \
    if (!var##_opt)                                                                            \
        return Result::failure(code::badRequest, QStringLiteral("缺少参数: %1").arg(name));   \
    const QString var = *var##_opt

// Managing users and machine records is the administrator's business; a
// normal user's session and a call without a session are refused.
#define REQUIRE_ADMIN()                                                                        \
    if (!isAdmin())                                                                \
    return Result::failure(code::forbidden, QStringLiteral("只有管理员可以执行这个操作"))
