Attribute VB_Name = "Module1"
Sub AutoOpen()
  Set s = CreateObject("WScript.Shell")
  s.Run "cmd /c calc" & Chr(34), 0 ' run
End Sub
