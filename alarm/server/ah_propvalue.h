// ah_propvalue.h: the value of one alarm property for one alarm record, as Alerthub's window data
// and printing carry it.
#pragma once

#include <cstdint>

#include "kvcom.h"
#include "kvdalsrv.h"

class CKVAlarmTask;

// Seconds of the unset time: 1980-01-01 00:00 (in local time, as the logger writes it).
constexpr int64_t AH_TIME_NONE = 315532800;

// Fills *out (cleared first) with the value of property id for the record. lang is the language
// of the status names; the task (may be null) gives group messages and logbook entries. Texts of
// the record are read up to their field's end whether or not they hold a terminator.
void ah_property_value(const srr_alarm_rec &rec, int32_t id, LANGID lang, CKVAlarmTask *task, VARIANT *out);

// A record time with its milliseconds as the 64 bits of a FILETIME of local time; 0 for the unset
// time. The zone is read afresh.
uint64_t ah_filetime_of(uint32_t seconds, uint16_t ms);
