// A client of the document/literal IKivData, over the classes that JAX-WS wsimport generates
// from the service's WSDL into the package kiv.client. Calls one operation and writes its
// answer (UTF-8) or "FAULT: " and the fault string to stdout.
//
//   java -cp CLASSES:/usr/share/java/jaxws-rt.jar Client WSDL-URL OPERATION [ARGUMENTS...]

import javax.xml.ws.soap.SOAPFaultException;
import kiv.client.IKivData;
import kiv.client.IKivDataservice;

public class Client {
    public static void main(String[] args) throws Exception {
        IKivData port = new IKivDataservice(new java.net.URL(args[0])).getIKivDataPort();
        String answer;
        try {
            switch (args[1]) {
                case "GetAllData": answer = port.getAllData(); break;
                case "GetUserData": answer = port.getUserData(args[2]); break;
                case "MakeXMLStr": answer = port.makeXMLStr(args[2], args[3]); break;
                default: throw new IllegalArgumentException("unknown operation " + args[1]);
            }
        } catch (SOAPFaultException e) {
            answer = "FAULT: " + e.getFault().getFaultString();
        }
        System.out.write(answer.getBytes("UTF-8"));
        System.out.flush();
    }
}
