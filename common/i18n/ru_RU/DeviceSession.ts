<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>DeviceSession</name>
    <message>
        <source>Agent update required</source>
        <translation>Требуется обновление агента</translation>
    </message>
    <message>
        <source>Update completed</source>
        <translation>Обновление завершено</translation>
    </message>
</context>
</TS>
