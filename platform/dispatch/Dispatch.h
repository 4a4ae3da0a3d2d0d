// The whole dispatch layer in one include: queues, groups, semaphores, once,
// timer sources, the main run loop and operation queues.
#pragma once

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Once.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/ThreadInfo.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/dispatch/Types.h"
