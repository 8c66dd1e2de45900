-- A stored rule keeps the bounds the form enforces: evaluating a rule costs a
-- step per day of its duration, so a huge stored duration would slow every
-- check attempt. The CASE keeps the numeric cast off values of another type.
alter table maintenance.windows add constraint windows_rule_bounds_check check (
    (not rule ? 'durationMinutes' or case when jsonb_typeof(rule -> 'durationMinutes') = 'number'
        then (rule ->> 'durationMinutes')::numeric between 1 and 10080 else false end)
    and (not rule ? 'everyDays' or case when jsonb_typeof(rule -> 'everyDays') = 'number'
        then (rule ->> 'everyDays')::numeric between 1 and 2147483647 else false end)
    and (not rule ? 'weekdays' or case when jsonb_typeof(rule -> 'weekdays') = 'array'
        then jsonb_array_length(rule -> 'weekdays') between 1 and 7 else false end)
    and (not rule ? 'daysOfMonth' or case when jsonb_typeof(rule -> 'daysOfMonth') = 'array'
        then jsonb_array_length(rule -> 'daysOfMonth') between 1 and 32 else false end)
);
