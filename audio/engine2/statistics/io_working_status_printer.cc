/*
 * Counts device callbacks and their audio over fixed periods and logs a line when the pattern
 * changes. Start posts the first period task; each OnPeriod compares the counters with the
 * previous period, prints if needed, clears them and posts the next task. The previous figures are
 * not members: they travel as bound arguments of the task. Stop ends the chain by changing the
 * generation.
 */
#include "audio/engine2/statistics/io_working_status_printer.h"

#include <stdlib.h>

#include <sstream>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/time/time.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr int kLogInfo = 0;

// Integer division that answers 0 for a zero divisor.
int32_t SafeDivide(int32_t dividend, int32_t divisor) {
  return divisor == 0 ? 0 : dividend / divisor;
}

// More than 10 % of |reference| apart.
bool ChangedByMoreThanTenPercent(int32_t reference, int32_t value) {
  // The product is 64-bit because ten times a large difference can exceed 32 bits. From 2000, a
  // value of 2200 is not a change (2000 > 2000 fails) but 2201 is; from 0, any other value is.
  return static_cast<int64_t>(abs(value - reference)) * 10 > static_cast<int64_t>(reference);
}

}  // namespace

std::string IOTypeToString(int32_t type) {
  switch (static_cast<IOType>(type)) {
    case IOType::kCapture:
      return "kCapture";
    case IOType::kPlayout:
      return "kPlayout";
    case IOType::kPublish:
      return "kPublish";
    case IOType::kLoopback:
      return "kLoopback";
  }
  // Reached for numbers outside the enum, which the cast keeps as they are because the underlying
  // type is fixed.
  return "IOType::UN_DEF(" + std::to_string(type) + ")";
}

IoWorkingStatusPrinter::IoWorkingStatusPrinter(IOType type)
    : IoWorkingStatusPrinter(type, Environment()) {}

IoWorkingStatusPrinter::IoWorkingStatusPrinter(IOType type, Environment environment)
    : type_(type), environment_(std::move(environment)) {
  if (!environment_.now_ms)
    environment_.now_ms = [] { return base::MonotonicTime::NowInMilliseconds(); };
  if (!environment_.post_period) {
    environment_.post_period = [](base::OneShotClosure task) {
      // Off a dispatch queue the task is dropped: the printer still counts, but prints nothing
      // until it is stopped and started again on a queue.
      if (!IsOnDispatchQueue())
        return;
      CurrentDispatchQueue()->PostDelayedTask(FROM_HERE, std::move(task),
                                              base::TimeDelta::FromMilliseconds(kPeriodMs));
    };
  }
  if (!environment_.print) {
    environment_.print = [](const std::string& line) {
      LogPrintfPlain(kLogInfo, __FILE__, __LINE__, "%s", line.c_str());
    };
  }
}

void IoWorkingStatusPrinter::Start() {
  base::OneShotClosure task;
  {
    base::AutoLock hold(lock_);
    if (started_)
      return;
    started_ = true;
    if (!period_pending_) {
      produced_ms_ = 0;
      callbacks_ = 0;
      params_.reset();
      first_period_ = true;
      period_start_ms_ = environment_.now_ms();
      SchedulePeriod(0, 0);
    }
  }
  LogPrintfPlain(kLogInfo, __FILE__, __LINE__, "Start %s io working status printer.",
                 IOTypeToString(static_cast<int32_t>(type_)).c_str());
}

void IoWorkingStatusPrinter::Stop() {
  {
    base::AutoLock hold(lock_);
    if (!started_)
      return;
    started_ = false;
    period_pending_ = false;
    // Without this, a Stop and Start within one period would leave the old task valid beside the
    // new one, and two chains would clear the same counters.
    ++period_generation_;
    produced_ms_ = 0;
    callbacks_ = 0;
    params_.reset();
    first_period_ = true;
  }
  LogPrintfPlain(kLogInfo, __FILE__, __LINE__, "Stop %s io working status printer.",
                 IOTypeToString(static_cast<int32_t>(type_)).c_str());
}

void IoWorkingStatusPrinter::OnData(int32_t ms) {
  if (!started_)
    return;
  callbacks_ += 1;
  produced_ms_ += ms;
}

void IoWorkingStatusPrinter::SetDeviceProperties(const AudioDeviceParams& params) {
  base::AutoLock hold(lock_);
  params_ = params;
  // Makes the running period print when it ends, changed or not. The counters go on, so that line
  // also covers audio from before this call.
  first_period_ = true;
}

// Called under |lock_|.
void IoWorkingStatusPrinter::SchedulePeriod(int32_t produced, int32_t callbacks) {
  std::weak_ptr<IoWorkingStatusPrinter> weak_self = weak_from_this();
  period_pending_ = true;
  // Runs under lock_, which OnPeriod takes as well, so post_period has to defer the task and not
  // run it inline. The weak pointer is empty if no shared_ptr owns the printer, and the period
  // then does nothing.
  environment_.post_period(base::BindOnce(
      [](std::weak_ptr<IoWorkingStatusPrinter> weak_printer, uint64_t generation, int32_t p,
         int32_t c) {
        if (std::shared_ptr<IoWorkingStatusPrinter> printer = weak_printer.lock())
          printer->OnPeriod(generation, p, c);
      },
      std::move(weak_self), period_generation_, produced, callbacks));
}

void IoWorkingStatusPrinter::OnPeriod(uint64_t generation,
                                      int32_t previous_produced,
                                      int32_t previous_callbacks) {
  base::AutoLock hold(lock_);
  if (generation != period_generation_)
    return;
  period_pending_ = false;
  if (!started_) {
    ++period_generation_;
    return;
  }
  const int32_t produced = produced_ms_.load();
  const int32_t callbacks = callbacks_.load();
  const int32_t previous_average = SafeDivide(previous_produced, previous_callbacks);
  const int32_t average = SafeDivide(produced, callbacks);
  const int64_t now = environment_.now_ms();
  // The average catches a new block size at an unchanged rate: 40000 ms in 2000 callbacks is 20
  // ms, in 4000 callbacks 10 ms. The reference is the previous period, not the last printed one,
  // so a slow drift of under 10 % per period is not logged.
  if (ChangedByMoreThanTenPercent(previous_average, average) ||
      ChangedByMoreThanTenPercent(previous_produced, produced) ||
      ChangedByMoreThanTenPercent(previous_callbacks, callbacks) || first_period_) {
    Print(produced, callbacks, now);
  }
  period_start_ms_ = now;
  produced_ms_ = 0;
  callbacks_ = 0;
  first_period_ = false;
  // This period's figures become the reference of the next.
  SchedulePeriod(produced, callbacks);
}

// Called under |lock_|.
void IoWorkingStatusPrinter::Print(int32_t produced, int32_t callbacks, int64_t now) {
  std::ostringstream line;
  if (params_) {
    line << AudioSourceTypeToString(params_->source_type)
         << "volume type: " << SystemVolumeTypeToString(params_->volume_type)
         << ", sample rate: " << params_->sample_rate << " ,channels: " << params_->channels;
  }
  // The type appears as its number. Without device parameters a capture line reads: Within 40000
  // ms, 0 produced 40000 ms data, callback count is 2000, average io duration is 20 ms.
  line << " Within " << (now - period_start_ms_) << " ms, " << static_cast<int32_t>(type_)
       << " produced " << produced << " ms data, callback count is " << callbacks
       << ", average io duration is " << SafeDivide(produced, callbacks) << " ms.";
  environment_.print(line.str());
}

}  // namespace mirava
